// usb-check: can this user reach the adapter's USB device, and the repair that gives access
// (our udev rule, installed as root through pkexec).
#include "cli/commands.h"
#include "cli/record_out.h"

#include "link/driver_probe.h"

#include <filesystem>
#include <iostream>

namespace nuvar::cli {

namespace {

namespace fs = std::filesystem;

// sysRoot and devRoot let the probe read another tree in place of /sys and /dev. elevator is the
// program that runs the repair script.
struct TUsbArgs {
    bool json = false;
    bool repair = false;
    std::string script;
    std::string elevator = "pkexec";
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
};

// A program run from its build tree finds the script in the source tree.
std::string SourceTreeScript() {
    // NUVAR_SOURCE_DIR comes from the build. This path is passed to FindRepairScript as one
    // candidate among those it checks.
    return (fs::path(NUVAR_SOURCE_DIR) / "scripts/nuvar-udev-install.sh").string();
}

// Device strings come from the device and need not be UTF-8.
std::string Dump(const TJson& j) {
    // The replace handler substitutes invalid UTF-8 instead of letting dump throw.
    return j.dump(2, ' ', false, TJson::error_handler_t::replace);
}

// The JSON keys are the TFtdiDevice member names, unchanged.
TJson DevicesJson(const std::vector<TFtdiDevice>& devices) {
    TJson list = TJson::array();
    for (const auto& d : devices)
        list.push_back({{"SysName", d.SysName},
                        {"Description", d.Description},
                        {"Serial", d.Serial},
                        {"Kardu", d.Kardu},
                        {"Driver", d.Driver},
                        {"SerialDevice", d.SerialDevice},
                        {"SerialAccess", d.SerialAccess},
                        {"UsbDevice", d.UsbDevice},
                        {"UsbAccess", d.UsbAccess}});
    return list;
}

void PrintDevices(const std::vector<TFtdiDevice>& devices) {
    // A node prints as ", path", with " (no access)" appended when the user cannot reach it. An
    // empty path prints nothing.
    auto node = [](const std::string& path, bool access) {
        return path.empty() ? std::string() : ", " + path + (access ? "" : " (no access)");
    };
    for (const auto& d : devices)
        std::cout << "  " << d.SysName << " \"" << d.Description << "\""
                  << (d.Serial.empty() ? "" : " serial " + d.Serial)
                  << (d.Driver.empty() ? ", no driver" : ", driver " + d.Driver)
                  << node(d.SerialDevice, d.SerialAccess) << node(d.UsbDevice, d.UsbAccess) << "\n";
}

// Why a repair did not succeed, or empty when it did.
std::string RepairFailure(const TProcessResult& r, const std::string& elevator) {
    // A timeout is reported as such, whatever the exit code.
    if (r.TimedOut) return "The repair script did not finish in time";
    if (r.ExitCode == 0) return {};
    // pkexec's own codes: dismissed or not authorised, and the authentication failed.
    if (elevator == "pkexec" && (r.ExitCode == 126 || r.ExitCode == 127))
        return "The repair was not authorised (pkexec exit " + std::to_string(r.ExitCode) + ")";
    return "The repair script failed (exit " + std::to_string(r.ExitCode) + ")";
}

int RunUsbCheck(const TUsbArgs& a) {
    // A mistyped root would read as "no adapter", sending the user to unplug a working one.
    for (const auto& [option, root] :
         {std::pair{"--sysfs-root", a.sysRoot}, {"--dev-root", a.devRoot}}) {
        std::error_code ec;
        if (!root.empty() && !fs::is_directory(root, ec)) {
            std::cerr << option << ": no such folder: " << root << "\n";
            return 2;
        }
    }
    // Only the sysfs and device roots are set; the third member of TUsbProbeRoots is left at its
    // default.
    TDrive drive(TUsbProbeRoots{a.sysRoot, a.devRoot, {}});
    drive.Elevator = a.elevator;
    TJson j;
    // Error stands as the state until GetFTState succeeds.
    TFTState state = TFTState::Error;
    try {
        // State, text and devices are read in one try block. Any exception ends the command with
        // exit status 1, writing nothing on stdout, even in JSON mode.
        state = drive.GetFTState();
        j["state"] = EnumName(state);
        j["text"] = TDrive::FTStateToString(state);
        j["devices"] = DevicesJson(drive.Devices());
        if (!a.json) {
            std::cout << TDrive::FTStateToString(state) << "\n";
            PrintDevices(drive.Devices());
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    // Only an adapter plugged in with its driver can be used.
    if (!a.repair) {
        if (a.json) std::cout << Dump(j) << "\n";
        // Exit status 0 only when the state is Plugged.
        return state == TFTState::Plugged ? 0 : 1;
    }

    // --script wins. Otherwise FindRepairScript searches, with the source-tree script as an extra
    // candidate; an empty result means nothing was found.
    const std::string script = a.script.empty() ? FindRepairScript({SourceTreeScript()}) : a.script;
    std::error_code ec;
    // A path that exists but is not a regular file is treated as not found.
    if (script.empty() || !fs::is_regular_file(script, ec)) {
        std::cerr << "Repair script not found: "
                  << (script.empty() ? "nuvar-udev-install.sh" : script) << "\n";
        return 1;
    }
    // This line is written only in text mode.
    if (!a.json) std::cerr << "Running " << script << " through " << a.elevator << "\n";
    TProcessResult r;
    try {
        // DoRunScript runs the script through drive.Elevator. Only EProcessError, which means the
        // elevator could not be started, is caught here.
        r = drive.DoRunScript(script);
    } catch (const EProcessError& e) {
        std::cerr << "Cannot start " << a.elevator << ": " << e.what() << "\n";
        return 1;
    }
    // The state is read again whether or not the repair failed, so the output shows the state
    // after the attempt.
    const std::string failure = RepairFailure(r, a.elevator);
    TFTState after = TFTState::Error;
    std::string afterError;
    // A failure of this second probe is kept in afterError rather than ending the command, so the
    // repair's result is still reported.
    try {
        after = drive.GetFTState();
    } catch (const std::exception& e) {
        afterError = e.what();
    }

    if (a.json) {
        j["repair"] = {
            {"script", script},   {"exitCode", r.ExitCode},       {"timedOut", r.TimedOut},
            {"output", r.Output}, {"errorOutput", r.ErrorOutput}, {"error", failure}};
        // stateAfter and textAfter are left out when the second probe threw.
        if (afterError.empty()) {
            j["stateAfter"] = EnumName(after);
            j["textAfter"] = TDrive::FTStateToString(after);
        }
        std::cout << Dump(j) << "\n";
    } else {
        // The script's own output and error output are passed through unchanged.
        std::cout << r.Output;
        std::cerr << r.ErrorOutput;
        if (afterError.empty()) std::cout << TDrive::FTStateToString(after) << "\n";
    }
    if (!afterError.empty()) std::cerr << afterError << "\n";
    if (!failure.empty()) std::cerr << failure << "\n";
    // Exit status 0 only when the script succeeded, the second probe ran, and the adapter is
    // Plugged.
    return failure.empty() && afterError.empty() && after == TFTState::Plugged ? 0 : 1;
}

} // namespace

// RunUsbCheck's result becomes ctx.exitCode directly; its options live in a shared_ptr because the
// callback runs after this function returns.
void AddUsbCheckCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TUsbArgs>();
    auto* sub = app.add_subcommand(
        "usb-check", "Check whether the adapter's USB device is there and can be reached; exit "
                     "status 1 when no adapter with its driver is plugged in");
    sub->add_flag("--json", args->json, "Machine-readable output");
    sub->add_flag("--repair", args->repair,
                  "Install the udev rule that gives you access to the adapter (asks for root)");
    sub->add_option("--script", args->script, "Repair script to run (default: the shipped one)");
    sub->add_option("--elevator", args->elevator,
                    "Program that runs the repair as root (default: pkexec; e.g. sudo)");
    sub->add_option("--sysfs-root", args->sysRoot, "Where sysfs is mounted (default: /sys)");
    sub->add_option("--dev-root", args->devRoot, "Where the device nodes are (default: /dev)");
    sub->callback([args, &ctx] { ctx.exitCode = RunUsbCheck(*args); });
}

} // namespace nuvar::cli
