/*
 * The Qt side of IDesktopDialogs: each call opens a modal Qt box or picker titled with the
 * program's caption and returns what the user chose. DefaultDialogs hands every window one shared
 * instance of it.
 */
#include "desktop/DesktopDialogs.h"

#include <QFileDialog>
#include <QMessageBox>

#include "desktop/DesktopStyle.h"

namespace brevanto {

void TQtDialogs::ShowMessage(QWidget* parent, TMessageKind kind, const QString& text) {
  const QString caption = QString::fromUtf8(kAppCaption);
  switch (kind) {
    case TMessageKind::Information:
      QMessageBox::information(parent, caption, text);
      break;
    case TMessageKind::Warning:
      QMessageBox::warning(parent, caption, text);
      break;
    case TMessageKind::Error:
      QMessageBox::critical(parent, caption, text);
      break;
  }
}

// No is the default button, and any result other than Yes counts as false.
bool TQtDialogs::Confirm(QWidget* parent, const QString& text) {
  return QMessageBox::question(parent, QString::fromUtf8(kAppCaption), text,
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

QString TQtDialogs::PickFolder(QWidget* parent, const QString& title) {
  // ShowDirsOnly keeps files out of the list, and an empty start path leaves the starting folder
  // to Qt.
  return QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
}

QString TQtDialogs::PickOpenFile(QWidget* parent, const QString& title, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

QString TQtDialogs::PickSaveFile(QWidget* parent, const QString& title,
                                 const QString& suggestedPath, const QString& filter) {
  return QFileDialog::getSaveFileName(parent, title, suggestedPath, filter);
}

IDesktopDialogs& DefaultDialogs() {
  // A function-local static is built on the first call, shared after that, and destroyed at
  // program exit.
  static TQtDialogs dialogs;
  return dialogs;
}

}  // namespace brevanto
