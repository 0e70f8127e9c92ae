// TDrive: is the adapter's FTDI device there, and can we reach it? The state is classified from
// device lines in the form of the Windows device query ("Status InstanceId Class FriendlyName");
// on Linux we write those lines ourselves from the USB devices in sysfs, so that one pure
// classification serves both and is tested on texts.
#pragma once

#include "core/process_runner.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

// Declaration order is fixed; the probe never gives Nod_NeverPlugged.
enum class TFTState : uint8_t {
    Error,
    Nod_NeverPlugged,
    Nod_Unplugged,
    Nod_Plugged,
    Unplugged,
    Plugged
};
std::string_view EnumName(TFTState v);

// Raised with a fixed text for a device line that cannot be read.
struct EDriveError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The state of a device query's output. Pure; throws EDriveError("Wrong Gen-PnpDevice format")
// for a device line of fewer than four blank-separated pieces.
TFTState ClassifyPnpText(std::string_view text);
// One device line (trimmed, containing "USB").
TFTState ClassifyPnpLine(std::string_view line);

// Where the probe looks; tests point both roots at a fake tree and decide access themselves.
struct TUsbProbeRoots {
    std::string Sys = "/sys";
    std::string Dev = "/dev";
    // True when this process may read and write the device node; empty: access(2).
    std::function<bool(const std::string& path)> CanReadWrite;
};

// One FTDI 0403:6001 device present on the USB, as sysfs and /dev show it.
struct TFtdiDevice {
    std::string SysName;     // "1-1.2"
    std::string Description; // the USB product string, control characters replaced by '?'
    std::string Serial;
    bool Kardu = false;       // the description names "KARDU"
    std::string Driver;       // the driver bound to one of its interfaces; empty when none
    std::string SerialDevice; // "<dev>/ttyUSB0" when the driver made a serial port
    bool SerialAccess = false;
    std::string UsbDevice; // "<dev>/bus/usb/001/004": the node the D2XX library opens
    bool UsbAccess = false;

    // Reachable through the serial port or through D2XX.
    bool Usable() const { return (!SerialDevice.empty() && SerialAccess) || UsbAccess; }
};

// Every FTDI 0403:6001 device under <Sys>/bus/usb/devices, in name order. A missing or
// unreadable tree gives none.
std::vector<TFtdiDevice> ReadFtdiDevices(const TUsbProbeRoots& roots);
// The device lines for those devices, one per device.
std::string FtdiDevicesToPnpText(const std::vector<TFtdiDevice>& devices);

// The repair script shipped with nuvar: beside the program, in its scripts/ folder or in
// ../share/nuvar/; then the extra candidates in order. Empty when none exists.
std::string FindRepairScript(const std::vector<std::string>& extraCandidates = {});

class TDrive {
public:
    explicit TDrive(TUsbProbeRoots roots = {});

    TFTState GetFTState();
    static std::string FTStateToString(TFTState AState);

    // What the last GetFTState saw: the devices and the device lines it classified.
    const std::vector<TFtdiDevice>& Devices() const { return fDevices; }
    const std::string& LastText() const { return fLastText; }

    // Runs the repair script with root rights through pkexec, which asks the user for
    // permission. Throws EProcessError when pkexec or the script cannot be started.
    TProcessResult DoRunScript(const std::string& AScript,
                               std::chrono::milliseconds timeout = std::chrono::minutes(10));
    // The program that runs the script as root; tests put a stand-in here.
    std::string Elevator = "pkexec";

private:
    TUsbProbeRoots fRoots;
    std::vector<TFtdiDevice> fDevices;
    std::string fLastText;
};

} // namespace nuvar
