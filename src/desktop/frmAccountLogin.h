#pragma once
// The sign-in window shown before the main window: the account directory's user name or e-mail
// and password. The sign-in runs on a worker (the window stays painted); while it runs both
// buttons are off and Esc and closing the window are ignored.

#include <QDialog>
#include <memory>
#include <string>

#include "desktop/DesktopBackend.h"
#include "desktop/DesktopDialogs.h"
#include "desktop/DesktopWorker.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QCloseEvent;

namespace brevanto {

inline constexpr const char* kLogoFileName = "zelvologo.jpg";
inline constexpr const char* kCheckingAccountText = "Hesap kontrol ediliyor...";

class TAccountLoginForm final : public QDialog {
  Q_OBJECT

 public:
  TAccountLoginForm(IDesktopBackend& backend, IDesktopDialogs& dialogs, QWidget* parent = nullptr);
  ~TAccountLoginForm() override;

  // Shows the window modally; true when the user signed in.
  [[nodiscard]] static bool Execute(IDesktopBackend& backend,
                                    IDesktopDialogs& dialogs = DefaultDialogs());

  // The handler of "Giriş Yap" (also Enter).
  void LoginClick();
  [[nodiscard]] bool IsSigningIn() const { return FSigningIn; }

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FinishSignIn(const TAccountAuthResult& result);
  void ShowFailure(const QString& text);

  IDesktopBackend& FBackend;
  IDesktopDialogs& FDialogs;
  QLabel* imgLogo = nullptr;
  QLabel* lblInfo = nullptr;
  QLineEdit* edtUser = nullptr;
  QLineEdit* edtPassword = nullptr;
  QPushButton* btnLogin = nullptr;
  QPushButton* btnCancel = nullptr;
  QLabel* lblStatus = nullptr;
  bool FSigningIn = false;
  std::unique_ptr<TWorkerPool> FWorkers;
};

}  // namespace brevanto
