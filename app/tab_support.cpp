// TfMain: "Check USB drivers" (the adapter's USB device and our access to it, and the repair
// that installs the udev rule as root) and the remote-support button.
#include "app/main_window.h"

#include "app/qstr.h"
#include "core/process_runner.h"
#include "core/text.h"
#include "link/driver_probe.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

namespace nuvar {

namespace fs = std::filesystem;

namespace {

// A program run from its build tree finds the script in the source tree.
std::string SourceTreeScript() {
    // Starts from this file's compile-time path and goes up two directories, to
    // scripts/nuvar-udev-install.sh. The result names a real file only while that tree still
    // exists where it was built.
    return (fs::path(__FILE__).parent_path().parent_path() / "scripts/nuvar-udev-install.sh")
        .string();
}

// The support program's command line: a path that exists is one program (it may hold
// blanks); anything else is split at blanks.
std::vector<std::string> SupportCommand(const std::string& setting) {
    // With an error_code, a path that cannot be checked simply counts as not a file. An empty
    // setting gives no arguments, which SupportClicked treats as nothing to run.
    const std::string s = Trim(setting);
    std::error_code ec;
    if (s.empty() || fs::is_regular_file(s, ec))
        return s.empty() ? std::vector<std::string>{} : std::vector<std::string>{s};
    std::vector<std::string> args;
    std::string word;
    // For example, "prog  --flag x" becomes prog, --flag and x. Runs of blanks or tabs make no
    // empty words, and quotes get no special treatment, so a quoted path with blanks is split.
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) args.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // This keeps the last word, which no trailing blank has ended.
    if (!word.empty()) args.push_back(word);
    return args;
}

} // namespace

void TfMain::RunInBackground(std::function<void()> work, std::function<void()> whenDone) {
    // The flag is the only thing the worker thread and the GUI share. work runs on its own thread,
    // and whenDone runs on the GUI thread once a 50 ms poll sees the flag set.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Detached: a program that runs for hours must not hold up closing the window; the job
    // only touches what it owns and the flag.
    std::thread([work = std::move(work), done] {
        work();
        done->store(true);
    }).detach();
    // Each call gets its own timer, a child of the window that deletes itself after its single
    // whenDone call. If the window is destroyed first, the timer goes with it and whenDone never
    // runs.
    auto* poll = new QTimer(this);
    poll->setInterval(50);
    connect(poll, &QTimer::timeout, this, [poll, done, whenDone = std::move(whenDone)] {
        if (!done->load()) return;
        poll->stop();
        poll->deleteLater();
        whenDone();
    });
    poll->start();
}

void TfMain::CheckUsbClicked() {
    // TDrive is shared so the background job can keep using it after this method returns.
    auto drive = std::make_shared<TDrive>();
    if (!fEnv.Elevator.empty()) drive->Elevator = fEnv.Elevator;
    QString text;
    // The state starts as Error, so if GetFTState throws, it is not Plugged and the method goes on
    // toward the repair.
    TFTState state = TFTState::Error;
    try {
        state = drive->GetFTState();
        text = Q(TDrive::FTStateToString(state));
    } catch (const std::exception& e) {
        text = Q(e.what());
    }
    AddMemo(text);
    for (const TFtdiDevice& d : drive->Devices())
        AddMemo(Q("  " + d.SysName + " \"" + d.Description + "\"" +
                  (d.Driver.empty() ? ", no driver" : ", driver " + d.Driver) +
                  (d.Usable() ? "" : ", no access")));
    labUpdateMsg->setText(text);
    // The adapter counts as usable only if at least one device is listed and every listed device
    // is usable. With no devices the repair is offered even when the state is Plugged.
    bool usable = !drive->Devices().empty();
    for (const TFtdiDevice& d : drive->Devices())
        usable = usable && d.Usable();
    if (state == TFTState::Plugged && usable) return;

    // A configured script wins. Otherwise FindRepairScript gets the source-tree path as a
    // candidate.
    const std::string script =
        !fEnv.RepairScript.empty() ? fEnv.RepairScript : FindRepairScript({SourceTreeScript()});
    std::error_code ec;
    if (script.empty() || !fs::is_regular_file(script, ec)) {
        AddMemo(Tr("Repair script not found: ") +
                Q(script.empty() ? std::string("nuvar-udev-install.sh") : script));
        return;
    }
    if (!Ask(Tr("Check USB drivers"),
             text + QStringLiteral("\n\n") +
                 Tr("Install the udev rule that gives you access to the adapter? The system "
                    "asks for the administrator's password.")))
        return;
    btnCheckUsb->setEnabled(false);
    labUpdateMsg->setText(Tr("Running the repair script ..."));
    struct TOutcome {
        TProcessResult result;
        std::string error;
        std::string after;
    };
    // The job writes outcome, and the done callback reads it only after the completion flag is
    // set.
    auto outcome = std::make_shared<TOutcome>();
    RunInBackground(
        [drive, script, outcome] {
            try {
                // If running the script throws, the state is not read again and only the error is
                // reported.
                outcome->result = drive->DoRunScript(script);
            } catch (const std::exception& e) {
                outcome->error = e.what();
                return;
            }
            try {
                outcome->after = TDrive::FTStateToString(drive->GetFTState());
            } catch (const std::exception& e) {
                outcome->after = e.what();
            }
        },
        [this, outcome] {
            btnCheckUsb->setEnabled(true);
            const TProcessResult& r = outcome->result;
            for (const std::string* out : {&r.Output, &r.ErrorOutput})
                if (!Trim(*out).empty()) AddMemo(Q(Trim(*out)));
            QString result;
            // The checks run in order: a thrown error, then a timeout, then a non-zero exit. Only
            // a clean exit shows the state read after the script.
            if (!outcome->error.empty())
                result = Q(outcome->error);
            else if (r.TimedOut)
                result = Tr("The repair script did not finish in time");
            else if (r.ExitCode != 0)
                result =
                    Tr("The repair script failed") + QStringLiteral(" (exit %1)").arg(r.ExitCode);
            else
                result = Tr("Script finished") + QStringLiteral(": ") + Q(outcome->after);
            AddMemo(result);
            labUpdateMsg->setText(result);
        });
}

void TfMain::ShowSupportButton() {
    btnSupport->setVisible(!Trim(fIni->SupportProgram).empty());
}

void TfMain::SupportClicked() {
    const std::vector<std::string> args = SupportCommand(fIni->SupportProgram);
    if (args.empty()) return;
    // error is shared so the job can pass a start failure to the GUI-thread callback, which
    // reports it only if it is non-empty.
    auto error = std::make_shared<std::string>();
    btnSupport->setEnabled(false);
    // The button comes back at once; a program that cannot start says so when it fails.
    QTimer::singleShot(1500, this, [this] { btnSupport->setEnabled(true); });
    RunInBackground(
        [args, error] {
            try {
                RunProcess(args);
            } catch (const std::exception& e) {
                *error = e.what();
            }
        },
        [this, error] {
            if (!error->empty()) Tell(Q(*error));
        });
}

} // namespace nuvar
