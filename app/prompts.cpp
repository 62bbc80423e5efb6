/*
 * Two sets of the window's prompts. QtPrompts shows modal Qt file dialogs and message boxes, each
 * run with exec(), so every call returns only once the user has answered. UnattendedPrompts prints
 * what a box would say to standard error. Box texts are set as plain text, so a path or error
 * holding markup characters shows as it stands. QtPrompts keeps the open question box so that
 * dismissQuestion can end it while it waits.
 */
#include "app/prompts.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include <cstdio>

namespace vantrel {

QString QtPrompts::getOpenFileName(QWidget* parent, const QString& folder, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), folder, filter);
}

QString QtPrompts::getSaveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                                   const QString& filter) {
    QFileDialog dialog(parent, caption, proposed, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The proposed name's suffix is added to a typed name that has none: "txt" for
    // vantrel-log.txt.
    dialog.setDefaultSuffix(QFileInfo(proposed).suffix());
    // Cancelling, or accepting with no file chosen, gives an empty text, which callers take as
    // cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().constFirst();
}

void QtPrompts::information(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void QtPrompts::critical(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtPrompts::question(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No,
                    parent);
    box.setTextFormat(Qt::PlainText);
    // Closing mid-run is the harmful answer, so it must not be the easy one.
    box.setDefaultButton(QMessageBox::No);
    // Held while exec() runs its own event loop, so a dismissQuestion called from that loop can
    // end it; the QPointer turns null if the box is destroyed.
    question_ = &box;
    const int answer = box.exec();
    question_ = nullptr;
    return answer == QMessageBox::Yes;
}

void QtPrompts::dismissQuestion() {
    // done(No) ends exec() as a click on No would, so question returns false; with no box open,
    // nothing happens.
    if (question_) question_->done(QMessageBox::No);
}

namespace {
void report(const QString& caption, const QString& text) {
    // One line per box, as "caption: text", in the local 8-bit encoding that qPrintable gives.
    std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(text));
}
}  // namespace

void UnattendedPrompts::information(QWidget*, const QString& caption, const QString& text) {
    report(caption, text);
}

void UnattendedPrompts::critical(QWidget*, const QString& caption, const QString& text) {
    report(caption, text);
}

}  // namespace vantrel
