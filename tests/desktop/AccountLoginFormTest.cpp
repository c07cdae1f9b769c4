/*
 * Drives the sign-in dialog TAccountLoginForm through Qt. Widgets are found by object name, text
 * is set directly on line edits, and keys arrive as events. The fixture writes one licence record
 * into the fake cloud directory, and each test builds a TDesktopBackend from the shared context,
 * so sign-in goes through the directory store. Each message box has to be announced beforehand
 * with Expect on the scripted dialogs. Sign-in runs asynchronously, so tests wait with WaitFor on
 * IsSigningIn or result before checking the outcome.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <future>

#include "common/Files.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/FakeDesktopBackend.h"
#include "desktop/frmAccountLogin.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"

namespace brevanto {
namespace {

using testing::SaveScreenshot;
using testing::TScriptedDialogs;
using testing::TTempDir;
using testing::WaitFor;
using testing::WriteTextFile;

// A missing widget records a failure naming it but still returns null to the caller.
template <typename T>
T* Find(QWidget& form, const char* name) {
  T* widget = form.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

// sendEvent delivers the press synchronously, so the widget has handled it when Press returns; no
// key release is sent.
void Press(QWidget* widget, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
}

class AccountLoginForm : public testing::TDirectoryTest {
 protected:
  AccountLoginForm() {
    // Later tests sign in with both the login name and the e-mail of this record.
    FCloud.WriteNode("Lisanslar", R"({
      "ali_veli": {"KullaniciAdi": "ali.veli", "Email": "ali@firma.com", "Sifre": "Gizli-1",
                   "Musteri": "Ali Veli Ltd"}})");
  }

  // Types, presses "Giriş Yap" and waits until the sign-in has come back.
  void SignIn(TAccountLoginForm& form, const QString& user, const QString& password) {
    Find<QLineEdit>(form, "edtUser")->setText(user);
    Find<QLineEdit>(form, "edtPassword")->setText(password);
    Find<QPushButton>(form, "btnLogin")->click();
    // An ASSERT in a void helper only leaves SignIn, so the calling test carries on after a
    // timeout.
    ASSERT_TRUE(WaitFor([&] { return !form.IsSigningIn(); }));
  }

  // Shared by every form in a test; expected dialog kinds are queued on it before the action that
  // raises them.
  TScriptedDialogs FDialogs;
};

TEST_F(AccountLoginForm, FirstStartHasEmptyFieldsAndFocusInTheUserField) {
  TDesktopBackend backend(Ctx());
  TAccountLoginForm form(backend, FDialogs);
  form.show();
  EXPECT_EQ(form.windowTitle().toStdString(), "Zelvo Bulut Yedekleme");
  EXPECT_EQ(form.size(), QSize(420, 520));
  EXPECT_TRUE(Find<QLineEdit>(form, "edtUser")->text().isEmpty());
  EXPECT_TRUE(Find<QLineEdit>(form, "edtPassword")->text().isEmpty());
  EXPECT_EQ(form.focusWidget(), Find<QLineEdit>(form, "edtUser"));
  EXPECT_EQ(Find<QLineEdit>(form, "edtPassword")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Find<QLabel>(form, "lblInfo")->text().toStdString(),
            "Kilidi açmak için bilgilerinizi giriniz");
  // Cancel sits left of Login on the same row, both 42 pixels high.
  EXPECT_EQ(Find<QPushButton>(form, "btnLogin")->geometry(), QRect(260, 320, 120, 42));
  EXPECT_EQ(Find<QPushButton>(form, "btnCancel")->geometry(), QRect(165, 320, 90, 42));
  EXPECT_TRUE(Find<QPushButton>(form, "btnLogin")->isDefault());
  // No logo file in the working folder: an empty picture, no error.
  EXPECT_TRUE(Find<QLabel>(form, "imgLogo")->pixmap().isNull());
  SaveScreenshot(form, "login-first-start");
}

// The logo comes from the working folder; a damaged file leaves the picture empty, no error.
TEST_F(AccountLoginForm, ALogoInTheWorkingFolderIsShownInItsBox) {
  // The form loads its logo from the current folder. The test therefore moves into a temporary
  // folder and restores the previous one at the end.
  const TTempDir dir;
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(PathToUtf8(dir.Path()))));
  struct TCase {
    const char* Why;
    bool Valid;
  };
  // Both cases write the same path, so the damaged bytes replace the picture from the first case.
  for (const TCase& c : {TCase{"a picture", true}, TCase{"damaged bytes", false}}) {
    const QString file = QDir::current().filePath(QString::fromUtf8(kLogoFileName));
    if (c.Valid) {
      QImage image(600, 160, QImage::Format_RGB32);
      image.fill(Qt::blue);
      ASSERT_TRUE(image.save(file, "JPG")) << c.Why;
    } else {
      WriteTextFile(dir.Path() / kLogoFileName, "no picture at all");
    }
    TDesktopBackend backend(Ctx());
    TAccountLoginForm form(backend, FDialogs);
    const QPixmap shown = Find<QLabel>(form, "imgLogo")->pixmap();
    EXPECT_EQ(!shown.isNull(), c.Valid) << c.Why;
    if (c.Valid) {
      // The 600 by 160 picture is shown at 300 by 80, half size with the same proportions.
      EXPECT_EQ(shown.size(), QSize(300, 80)) << c.Why;
    }
  }
  QDir::setCurrent(previous);
}

TEST_F(AccountLoginForm, LaterStartOffersTheRememberedLoginAndFocusesThePassword) {
  // The saved name has blanks around it and is shown trimmed; the saved password is never put in
  // the field.
  SaveSavedSignIn({"  ali.veli ", "Gizli-1", "Ali Veli Ltd"}, Ctx());
  TDesktopBackend backend(Ctx());
  TAccountLoginForm form(backend, FDialogs);
  form.show();
  EXPECT_EQ(Find<QLineEdit>(form, "edtUser")->text().toStdString(), "ali.veli");
  EXPECT_TRUE(Find<QLineEdit>(form, "edtPassword")->text().isEmpty());
  EXPECT_EQ(form.focusWidget(), Find<QLineEdit>(form, "edtPassword"));
  SaveScreenshot(form, "login-remembered");
}

TEST_F(AccountLoginForm, AnUnreadableSavedSignInStartsWithAnEmptyField) {
  // A signin.dat not written by SaveSavedSignIn cannot be read, so the form behaves as on first
  // start and raises no dialog.
  testing::WriteTextFile(FDir / "signin.dat", "bozuk veri, baska makineden");
  TDesktopBackend backend(Ctx());
  TAccountLoginForm form(backend, FDialogs);
  EXPECT_TRUE(Find<QLineEdit>(form, "edtUser")->text().isEmpty());
  EXPECT_EQ(form.focusWidget(), Find<QLineEdit>(form, "edtUser"));
}

TEST_F(AccountLoginForm, WrongPasswordKeepsTheWindowOpenAndASecondAttemptSignsIn) {
  TDesktopBackend backend(Ctx());
  TAccountLoginForm form(backend, FDialogs);
  form.show();
  FDialogs.Expect("warning");
  SignIn(form, "ali.veli", "yanlis");
  // The message box and the status label show the same text, and the label is red.
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Hatali sifre.");
  EXPECT_EQ(Find<QLabel>(form, "lblStatus")->text().toStdString(), "Hatali sifre.");
  EXPECT_EQ(Find<QLabel>(form, "lblStatus")->palette().color(QPalette::WindowText),
            QColor(Qt::red));
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.result(), 0);
  EXPECT_TRUE(Find<QPushButton>(form, "btnLogin")->isEnabled());
  EXPECT_TRUE(Find<QPushButton>(form, "btnCancel")->isEnabled());
  EXPECT_EQ(Find<QLineEdit>(form, "edtUser")->text().toStdString(), "ali.veli");
  EXPECT_EQ(Find<QLineEdit>(form, "edtPassword")->text().toStdString(), "yanlis");
  // A failed attempt saves nothing; only the successful attempt below stores the login and display
  // name.
  EXPECT_FALSE(HasSavedSignIn(Ctx()));
  SaveScreenshot(form, "login-wrong-password");

  SignIn(form, "ali.veli", "Gizli-1");
  EXPECT_EQ(form.result(), QDialog::Accepted);
  TSavedSignIn saved;
  ASSERT_TRUE(LoadSavedSignIn(saved, Ctx()));
  EXPECT_EQ(saved.LoginName, "ali.veli");
  EXPECT_EQ(saved.DisplayName, "Ali Veli Ltd");
}

TEST_F(AccountLoginForm, DirectoryDownShowsItsTextTwiceAndEnablesTheButtons) {
  TDesktopBackend backend(Ctx());
  TAccountLoginForm form(backend, FDialogs);
  form.show();
  // The directory is stopped after the form is built, so the failure comes from the sign-in call
  // itself.
  FCloud.Stop();
  FDialogs.Expect("warning");
  SignIn(form, "ali.veli", "Gizli-1");
  const QString status = Find<QLabel>(form, "lblStatus")->text();
  EXPECT_FALSE(status.isEmpty());
  // The status must leave the checking text once the attempt fails.
  EXPECT_NE(status.toStdString(), kCheckingAccountText);
  EXPECT_EQ(FDialogs.LastText(), status);
  EXPECT_TRUE(Find<QPushButton>(form, "btnLogin")->isEnabled());
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(HasSavedSignIn(Ctx()));
  SaveScreenshot(form, "login-directory-down");
}

TEST_F(AccountLoginForm, MissingFieldsAreRefusedWithTheirText) {
  TDesktopBackend backend(Ctx());
  TAccountLoginForm form(backend, FDialogs);
  // One warning is expected for each refused attempt. The user field that holds only blanks counts
  // as missing.
  FDialogs.Expect("warning").Expect("warning");
  SignIn(form, "  ", "Gizli-1");
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Kullanici adi/e-posta zorunlu.");
  SignIn(form, "ali.veli", "");
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Sifre zorunlu.");
}

TEST_F(AccountLoginForm, EnterSignsInAndEscCancels) {
  TDesktopBackend backend(Ctx());
  {
    TAccountLoginForm form(backend, FDialogs);
    form.show();
    Find<QLineEdit>(form, "edtUser")->setText("ali@firma.com");
    Find<QLineEdit>(form, "edtPassword")->setText("Gizli-1");
    // Return in the password field triggers the default button, here signing in with the e-mail
    // instead of the login name.
    Press(Find<QLineEdit>(form, "edtPassword"), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return form.result() == QDialog::Accepted; }));
  }
  TAccountLoginForm form(backend, FDialogs);
  form.show();
  Press(Find<QLineEdit>(form, "edtUser"), Qt::Key_Escape);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), QDialog::Rejected);
}

TEST(AccountLoginFormBusy, EscAndCloseAreIgnoredWhileSigningIn) {
  testing::TFakeDesktopBackend backend;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Sign-in blocks until release is set, which holds the form busy. The shared future lets the
  // lambda's copy wait.
  backend.FSignIn = [released](const std::string& user, const std::string&) {
    released.wait();
    return TAccountAuthResult{true, user, "Ali Veli Ltd", "Giris basarili."};
  };
  TScriptedDialogs dialogs;
  TAccountLoginForm form(backend, dialogs);
  form.show();
  form.findChild<QLineEdit*>("edtUser")->setText("ali.veli");
  form.findChild<QLineEdit*>("edtPassword")->setText("Gizli-1");
  form.findChild<QPushButton*>("btnLogin")->click();
  ASSERT_TRUE(form.IsSigningIn());
  EXPECT_EQ(form.findChild<QLabel*>("lblStatus")->text().toStdString(), kCheckingAccountText);
  EXPECT_FALSE(form.findChild<QPushButton*>("btnLogin")->isEnabled());
  EXPECT_FALSE(form.findChild<QPushButton*>("btnCancel")->isEnabled());
  SaveScreenshot(form, "login-checking");
  // Esc and close are both ignored while busy, so the form stays visible.
  Press(form.findChild<QLineEdit*>("edtUser"), Qt::Key_Escape);
  form.close();
  EXPECT_TRUE(form.isVisible());
  // Releasing lets the blocked sign-in return success, after which the form accepts.
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return !form.IsSigningIn(); }));
  EXPECT_EQ(form.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace brevanto
