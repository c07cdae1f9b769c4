/*
 * Builds the sign-in dialog from fixed-position widgets, puts the backend's saved login name in
 * the user field, and runs the sign-in on a worker pool when the login button is pressed.
 * LoginClick sets FSigningIn and turns off both buttons. Both the worker's result and its error
 * then reach FinishSignIn. FinishSignIn clears the flag, turns the buttons back on, and either
 * accepts the dialog or shows the failure. While FSigningIn is set, reject and closeEvent keep the
 * dialog open, so Execute returns only after the sign-in has answered.
 */
#include "desktop/frmAccountLogin.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "desktop/DesktopStyle.h"
#include "foundation/uLogger.h"

namespace brevanto {

TAccountLoginForm::TAccountLoginForm(IDesktopBackend& backend, IDesktopDialogs& dialogs,
                                     QWidget* parent)
    : QDialog(parent), FBackend(backend), FDialogs(dialogs) {
  setObjectName(QStringLiteral("AccountLoginForm"));
  setWindowTitle(QString::fromUtf8(kAppCaption));
  setFixedSize(420, 520);
  setFont(UiPointFont(10));
  SetBackground(this, QColor(0xFF, 0xFF, 0xFF));

  imgLogo = new QLabel(this);
  imgLogo->setObjectName(QStringLiteral("imgLogo"));
  imgLogo->setGeometry(60, 40, 300, 80);
  imgLogo->setAlignment(Qt::AlignCenter);
  // The working folder first; then the program's own folder, where the install puts the file
  // (a program started from a menu seldom runs in its own folder).
  for (const QString& folder : {QDir::currentPath(), QCoreApplication::applicationDirPath()}) {
    // A file that exists but does not load as an image falls through to the next folder; if
    // neither folder gives one, imgLogo stays an empty label.
    const QString logoPath = QDir(folder).filePath(QString::fromUtf8(kLogoFileName));
    if (!QFileInfo::exists(logoPath)) continue;
    const QPixmap logo(logoPath);
    if (!logo.isNull()) {
      // Fits the image into 300 x 80 while keeping its shape, so a 600 x 100 picture becomes 300 x
      // 50, centred by the label's alignment.
      imgLogo->setPixmap(logo.scaled(300, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      break;
    }
  }

  lblInfo = new QLabel(QStringLiteral("Kilidi açmak için bilgilerinizi giriniz"), this);
  lblInfo->setObjectName(QStringLiteral("lblInfo"));
  lblInfo->setGeometry(40, 150, 340, 30);
  lblInfo->setAlignment(Qt::AlignCenter);
  lblInfo->setFont(UiPointFont(10));
  SetTextColour(lblInfo, QColor(0x44, 0x44, 0x44));

  edtUser = new QLineEdit(this);
  edtUser->setObjectName(QStringLiteral("edtUser"));
  edtUser->setGeometry(40, 200, 340, 38);
  edtUser->setPlaceholderText(QStringLiteral("E-posta / Kullanıcı Adı *"));
  edtUser->setFont(UiPointFont(11));

  edtPassword = new QLineEdit(this);
  edtPassword->setObjectName(QStringLiteral("edtPassword"));
  edtPassword->setGeometry(40, 255, 340, 38);
  edtPassword->setEchoMode(QLineEdit::Password);
  // "*" for every character, whatever the style's own mask character is.
  edtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
  edtPassword->setPlaceholderText(QStringLiteral("Parola *"));
  edtPassword->setFont(UiPointFont(11));

  btnCancel = new QPushButton(QStringLiteral("İptal"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setGeometry(165, 320, 90, 42);
  // Without this, Cancel would become the default button when it takes the focus, and Enter would
  // then close the dialog instead of signing in.
  btnCancel->setAutoDefault(false);
  connect(btnCancel, &QPushButton::clicked, this, &TAccountLoginForm::reject);

  btnLogin = new QPushButton(QStringLiteral("Giriş Yap"), this);
  btnLogin->setObjectName(QStringLiteral("btnLogin"));
  btnLogin->setGeometry(260, 320, 120, 42);
  // As the default button, Login also answers Enter from either field, which is how Enter reaches
  // LoginClick.
  btnLogin->setDefault(true);
  connect(btnLogin, &QPushButton::clicked, this, &TAccountLoginForm::LoginClick);

  lblStatus = new QLabel(this);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  // Placed from the dialog's fixed 520 px height: 520 - 10 - 80 = 430, so the 80 px label ends 10
  // px above the bottom edge.
  lblStatus->setGeometry(40, 520 - 10 - 80, 340, 80);
  lblStatus->setAlignment(Qt::AlignCenter);
  lblStatus->setWordWrap(true);
  lblStatus->setFont(UiPointFont(9, TFontWeight::Bold));
  SetTextColour(lblStatus, QColor(0xFF, 0x00, 0x00));

  // The pool's error handler shows any text it reports as an error box on this dialog.
  FWorkers = std::make_unique<TWorkerPool>(this, [this](const std::string& text) {
    FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(text));
  });

  // A saved sign-in that cannot be read (another machine's, damaged) leaves the field empty.
  edtUser->setText(ToQ(FBackend.LoadSavedLoginName()).trimmed());
  // When a name was restored, the cursor starts in the password field, since that is the only
  // field left to type.
  if (edtUser->text().isEmpty()) {
    edtUser->setFocus();
  } else {
    edtPassword->setFocus();
  }
}

TAccountLoginForm::~TAccountLoginForm() = default;

bool TAccountLoginForm::Execute(IDesktopBackend& backend, IDesktopDialogs& dialogs) {
  // The dialog has no parent and lives on the stack; exec blocks in its own event loop, and
  // Accepted comes only from FinishSignIn on success.
  TAccountLoginForm form(backend, dialogs);
  return form.exec() == QDialog::Accepted;
}

void TAccountLoginForm::LoginClick() {
  // Re-entry is ignored while a sign-in runs, because LoginClick is public and can be called while
  // the buttons are off.
  if (FSigningIn) return;
  FSigningIn = true;
  btnLogin->setEnabled(false);
  btnCancel->setEnabled(false);
  lblStatus->setText(QString::fromUtf8(kCheckingAccountText));
  // Paints the checking text now rather than at the next event loop pass.
  lblStatus->repaint();

  // Both texts are copied here on the window thread and captured by value, so the worker never
  // reads the line edits.
  const std::string user = ToStd(edtUser->text());
  const std::string password = ToStd(edtPassword->text());
  FWorkers->Run<TAccountAuthResult>(
      "Oturum acilamadi",
      [this, user, password] { return FBackend.SignInAndRemember(user, password); },
      [this](TAccountAuthResult result) { FinishSignIn(result); },
      [this](const std::string& text) {
        // A worker error becomes a failed result that carries the error text, so an exception and
        // a rejected sign-in take the same path through FinishSignIn.
        TAccountAuthResult failed;
        failed.MessageText = text;
        FinishSignIn(failed);
      });
}

void TAccountLoginForm::FinishSignIn(const TAccountAuthResult& result) {
  // Flag and buttons come back before accept, so a failure leaves the dialog ready for another
  // try.
  FSigningIn = false;
  btnLogin->setEnabled(true);
  btnCancel->setEnabled(true);
  if (result.Success) {
    accept();
    return;
  }
  ShowFailure(ToQ(result.MessageText));
}

void TAccountLoginForm::ShowFailure(const QString& text) {
  lblStatus->setText(text);
  // The failure stays in the red status label after the message box is closed.
  FDialogs.ShowMessage(this, TMessageKind::Warning, text);
}

void TAccountLoginForm::reject() {
  // The sign-in may have saved the account already: leaving now would end the program with a
  // sign-in it did not confirm.
  if (FSigningIn) return;
  QDialog::reject();
}

void TAccountLoginForm::closeEvent(QCloseEvent* event) {
  // The same rule as reject, but for the window's close button.
  if (FSigningIn) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

}  // namespace brevanto
