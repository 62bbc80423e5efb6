#pragma once

#include <QPointer>
#include <QString>

class QMessageBox;
class QWidget;

namespace vantrel {

// The file dialogs and message boxes the window asks, so that tests can
// choose the file and answer the boxes.
class Prompts {
public:
    virtual ~Prompts() = default;

    // The chosen file's full path, or an empty text when the user cancelled.
    // The dialog starts in `folder` (the platform's choice when empty).
    virtual QString getOpenFileName(QWidget* parent, const QString& folder,
                                    const QString& filter) = 0;
    // `proposed` is the path offered; a name typed without a suffix gets its suffix.
    virtual QString getSaveFileName(QWidget* parent, const QString& caption,
                                    const QString& proposed, const QString& filter) = 0;
    // A box with one OK button and no icon; returns when the user closed it.
    virtual void information(QWidget* parent, const QString& caption, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& caption, const QString& text) = 0;
    // Yes or No; true for Yes.
    virtual bool question(QWidget* parent, const QString& caption, const QString& text) = 0;
    // Closes a question still open, as if answered No: what it asked about is over.
    virtual void dismissQuestion() = 0;
};

// The platform's own dialogs.
class QtPrompts final : public Prompts {
public:
    QString getOpenFileName(QWidget* parent, const QString& folder, const QString& filter) override;
    QString getSaveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                            const QString& filter) override;
    void information(QWidget* parent, const QString& caption, const QString& text) override;
    void critical(QWidget* parent, const QString& caption, const QString& text) override;
    bool question(QWidget* parent, const QString& caption, const QString& text) override;
    void dismissQuestion() override;

private:
    QPointer<QMessageBox> question_;
};

// For scripted runs: nobody is there to close a box, so none is shown; what
// a box would say goes to standard error, and a question is answered Yes.
class UnattendedPrompts final : public Prompts {
public:
    QString getOpenFileName(QWidget*, const QString&, const QString&) override { return {}; }
    QString getSaveFileName(QWidget*, const QString&, const QString&, const QString&) override {
        return {};
    }
    void information(QWidget*, const QString& caption, const QString& text) override;
    void critical(QWidget*, const QString& caption, const QString& text) override;
    bool question(QWidget*, const QString&, const QString&) override { return true; }
    void dismissQuestion() override {}
};

}  // namespace vantrel
