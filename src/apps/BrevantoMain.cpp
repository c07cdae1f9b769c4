// Brevanto: the desktop program. A service operation on the command line runs and ends the
// program; otherwise the sign-in window, then the main window.

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <exception>
#include <string>
#include <vector>

#include "common/Http.h"
#include "desktop/DesktopBackend.h"
#include "desktop/DesktopDialogs.h"
#include "desktop/DesktopOperationGate.h"
#include "desktop/DesktopStyle.h"
#include "desktop/frmAccountLogin.h"
#include "desktop/frmMain.h"
#include "desktop/frmPlanDriveFiles.h"
#include "desktop/frmPlanMonitor.h"
#include "desktop/frmSQLTaskEdit.h"
#include "desktop/frmSettings.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/FileCreationMask.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  try {
    // Plans and the saved sign-in are shared with the service through the group.
    brevanto::UseSharedFileCreationMask();
    brevanto::HttpGlobalInit();
    const std::vector<std::string> parameters(argv + 1, argv + argc);
    // The backend touches the configuration only when a call needs it: a service operation
    // runs before anything else.
    brevanto::TDesktopBackend backend;
    const auto serviceExitCode = brevanto::RunServiceCommandLine(
        parameters, backend, [](bool success, const std::string& caption, const std::string& text) {
          if (success) {
            QMessageBox::information(nullptr, brevanto::ToQ(caption), brevanto::ToQ(text));
          } else {
            QMessageBox::critical(nullptr, brevanto::ToQ(caption), brevanto::ToQ(text));
          }
        });
    if (serviceExitCode) return *serviceExitCode;

    brevanto::TAppConfig& config = brevanto::TAppConfig::Instance();
    brevanto::InitLogger(config.GetConfigDir());
    if (!brevanto::TAccountLoginForm::Execute(backend)) return 0;
    // The windows the main window opens. "Simdi Calistir" of the settings window and the main
    // window's own runs and downloads exclude each other through one gate.
    brevanto::TOperationGate gate;
    brevanto::TMainForm* mainForm = nullptr;
    gate.SetOtherwiseBusy(
        [&mainForm] { return mainForm != nullptr && mainForm->OperationRunning(); });
    brevanto::TMainFormOptions options;
    options.FWindows.FEditPlan = [&](QWidget* parent, brevanto::TBackupPlan& plan) {
      return brevanto::TSQLTaskEditForm::Execute(plan, backend, config, brevanto::DefaultDialogs(),
                                                 parent);
    };
    options.FWindows.FOpenMonitor = [&](QWidget*, const std::string& planId) {
      brevanto::TPlanMonitorForm::OpenMonitor(brevanto::ToQ(planId), backend,
                                              config.GetConfigDir());
    };
    options.FWindows.FOpenDriveFiles = [&](QWidget*, const brevanto::TBackupPlan& plan) {
      brevanto::TPlanDriveFilesForm::OpenForPlan(plan, backend, brevanto::DefaultDialogs(),
                                                 config.GetConfigDir());
    };
    options.FWindows.FOpenSettings = [&](QWidget* parent) {
      brevanto::TSettingsForm settings(backend, config, gate, brevanto::DefaultDialogs(), parent);
      settings.exec();
    };
    brevanto::TMainForm form(config, backend, brevanto::DefaultDialogs(), std::move(options));
    mainForm = &form;
    // Without a window manager (a bare X server) "maximised" means nothing: start at the
    // screen's size.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      form.setGeometry(screen->availableGeometry());
    }
    form.showMaximized();
    return QApplication::exec();
  } catch (const std::exception& e) {
    brevanto::LogException("Program baslatilamadi", &e);
    QMessageBox::critical(nullptr, QString::fromUtf8(brevanto::kAppCaption),
                          QString::fromUtf8(e.what()));
    return 1;
  }
}
