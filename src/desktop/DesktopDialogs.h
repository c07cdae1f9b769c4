#pragma once
// Message boxes and file and folder pickers of every window go through IDesktopDialogs, so that
// tests answer them from a script and notice a box nobody expected. TQtDialogs is the real one.

#include <QString>

class QWidget;

namespace brevanto {

enum class TMessageKind { Information, Warning, Error };

class IDesktopDialogs {
 public:
  virtual ~IDesktopDialogs() = default;
  // A box with an OK button.
  virtual void ShowMessage(QWidget* parent, TMessageKind kind, const QString& text) = 0;
  // A question with Yes and No; true for Yes.
  [[nodiscard]] virtual bool Confirm(QWidget* parent, const QString& text) = 0;
  // An existing folder; empty when cancelled.
  [[nodiscard]] virtual QString PickFolder(QWidget* parent, const QString& title) = 0;
  // An existing file to open; empty when cancelled. filter: "Yedek (*.bak);;Tum dosyalar (*)".
  [[nodiscard]] virtual QString PickOpenFile(QWidget* parent, const QString& title,
                                             const QString& filter) = 0;
  // A file name to write; empty when cancelled.
  [[nodiscard]] virtual QString PickSaveFile(QWidget* parent, const QString& title,
                                             const QString& suggestedPath,
                                             const QString& filter) = 0;
};

class TQtDialogs final : public IDesktopDialogs {
 public:
  void ShowMessage(QWidget* parent, TMessageKind kind, const QString& text) override;
  [[nodiscard]] bool Confirm(QWidget* parent, const QString& text) override;
  [[nodiscard]] QString PickFolder(QWidget* parent, const QString& title) override;
  [[nodiscard]] QString PickOpenFile(QWidget* parent, const QString& title,
                                     const QString& filter) override;
  [[nodiscard]] QString PickSaveFile(QWidget* parent, const QString& title,
                                     const QString& suggestedPath, const QString& filter) override;
};

// Qt's boxes and pickers; windows take an IDesktopDialogs& and default to this one.
[[nodiscard]] IDesktopDialogs& DefaultDialogs();

}  // namespace brevanto
