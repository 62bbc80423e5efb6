#pragma once

#include <QString>

class QWidget;

namespace vantrel {

// The file dialogs and message boxes the window asks, so that tests can
// choose the file and answer the boxes.
class Prompts {
public:
    virtual ~Prompts() = default;

    // The chosen file's full path, or an empty text when the user cancelled.
    virtual QString getOpenFileName(QWidget* parent, const QString& filter) = 0;
    virtual QString getSaveFileName(QWidget* parent, const QString& caption,
                                    const QString& filter) = 0;
    // A box with one OK button and no icon; returns when the user closed it.
    virtual void information(QWidget* parent, const QString& caption, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& caption, const QString& text) = 0;
    // Yes or No; true for Yes.
    virtual bool question(QWidget* parent, const QString& caption, const QString& text) = 0;
};

// The platform's own dialogs.
class QtPrompts final : public Prompts {
public:
    QString getOpenFileName(QWidget* parent, const QString& filter) override;
    QString getSaveFileName(QWidget* parent, const QString& caption,
                            const QString& filter) override;
    void information(QWidget* parent, const QString& caption, const QString& text) override;
    void critical(QWidget* parent, const QString& caption, const QString& text) override;
    bool question(QWidget* parent, const QString& caption, const QString& text) override;
};

}  // namespace vantrel
