#include "link/driver_probe.h"

#include "core/paths.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace nuvar {

// How the facts of the Windows device query map onto what Linux shows us, device by device
// (vendor 0403, product 6001):
//
//   device query                      | Linux
//   ----------------------------------+---------------------------------------------------------
//   a device line is listed           | the device is in <sys>/bus/usb/devices now
//   Status "OK"                       | we can reach it: the serial node of the bound driver
//                                     | (ttyUSBn) or the usbfs node (D2XX) opens read-write
//   Status "Error"                    | present, but neither node is reachable
//   Status "Unknown" (known, absent)  | none: sysfs lists present devices only, so an absent
//                                     | adapter gives no line and the state Error, whose text
//                                     | asks to plug the adapter in
//   FriendlyName "USB Serial ..."     | reachable: "USB Serial Port (ttyUSBn)", or "USB Serial
//                                     | Converter" through D2XX only
//   FriendlyName names "KARDU"        | not reachable, and the USB description names "KARDU"
//   any other FriendlyName            | not reachable, and the description does not name it
//
// So on Linux the probe gives Plugged, Nod_Plugged or Error; "No drivers" there means that
// this user cannot open the adapter, which is what the repair (our udev rule) mends.

std::string_view EnumName(TFTState v) {
    switch (v) {
    case TFTState::Error:
        return "Error";
    case TFTState::Nod_NeverPlugged:
        return "Nod_NeverPlugged";
    case TFTState::Nod_Unplugged:
        return "Nod_Unplugged";
    case TFTState::Nod_Plugged:
        return "Nod_Plugged";
    case TFTState::Unplugged:
        return "Unplugged";
    case TFTState::Plugged:
        return "Plugged";
    }
    return "?";
}

namespace {

bool Has(std::string_view text, std::string_view sub) {
    return text.find(sub) != std::string_view::npos;
}

// sysfs attributes are short; a device that lies about its strings gets no more than this.
constexpr std::streamsize kAttrLimit = 4096;

std::string ReadAttr(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return {};
    std::string s(static_cast<size_t>(kAttrLimit), '\0');
    f.read(s.data(), kAttrLimit);
    s.resize(static_cast<size_t>(f.gcount()));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A device's strings come from the device: a line break in them must not make a device line.
std::string Printable(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return s;
}

// 1..999, as the usbfs node names count buses and devices.
int ReadNumber(const fs::path& p) {
    const std::string s = Trim(ReadAttr(p));
    if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoi(s);
}

std::vector<std::string> SortedNames(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool IsDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The serial port a driver made below an interface: "ttyUSB0" directly (usb-serial drivers)
// or inside "tty/" (class drivers).
std::string TtyName(const fs::path& intf) {
    for (const auto& n : SortedNames(intf)) {
        if (n.rfind("ttyUSB", 0) == 0) return n;
        if (n == "tty" && IsDir(intf / n))
            for (const auto& t : SortedNames(intf / n))
                return t;
    }
    return {};
}

bool DefaultCanReadWrite(const std::string& path) {
    return ::access(path.c_str(), R_OK | W_OK) == 0;
}

} // namespace

TFTState ClassifyPnpLine(std::string_view line) {
    std::vector<std::string> pieces;
    SplitText(line, ' ', pieces, true);
    if (pieces.size() < 4) throw EDriveError("Wrong Gen-PnpDevice format");
    const std::string& status = pieces[0];
    std::string name = pieces[3];
    for (size_t i = 4; i < pieces.size(); ++i)
        name += ' ' + pieces[i];

    if (Has(name, "KARDU")) { // listed under the maker's description: no FTDI driver
        if (Has(status, "Unknown")) return TFTState::Nod_Unplugged;
        if (Has(status, "Error")) return TFTState::Nod_Plugged;
        return TFTState::Error;
    }
    if (Has(name, "USB Serial")) // the FTDI driver names it
        return Has(status, "Unknown") ? TFTState::Unplugged : TFTState::Plugged;
    return TFTState::Error;
}

TFTState ClassifyPnpText(std::string_view text) {
    TFTState state = TFTState::Error;
    std::vector<std::string> lines;
    SplitText(text, '\n', lines, false);
    for (const auto& raw : lines) {
        const std::string line = Trim(raw);
        if (line.empty() || !Has(line, "USB")) continue;
        const TFTState c = ClassifyPnpLine(line);
        if (c == TFTState::Plugged) return c;
        // An adapter plugged in without a driver stays the answer: a later line of an absent
        // or foreign device must not hide it.
        if (state != TFTState::Nod_Plugged) state = c;
    }
    return state;
}

std::vector<TFtdiDevice> ReadFtdiDevices(const TUsbProbeRoots& roots) {
    const auto canReadWrite = roots.CanReadWrite ? roots.CanReadWrite : DefaultCanReadWrite;
    const fs::path devices = fs::path(roots.Sys) / "bus/usb/devices";
    std::vector<TFtdiDevice> out;
    for (const auto& name : SortedNames(devices)) {
        if (name.find(':') != std::string::npos) continue; // an interface, seen from its device
        const fs::path dir = devices / name;
        if (UpperCase(Trim(ReadAttr(dir / "idVendor"))) != "0403" ||
            UpperCase(Trim(ReadAttr(dir / "idProduct"))) != "6001")
            continue;
        TFtdiDevice d;
        d.SysName = name;
        d.Description = Printable(ReadAttr(dir / "product"));
        d.Serial = Printable(ReadAttr(dir / "serial"));
        d.Kardu = Has(d.Description, "KARDU");
        for (const auto& entry : SortedNames(dir)) {
            if (entry.rfind(name + ":", 0) != 0) continue;
            const fs::path intf = dir / entry;
            std::error_code ec;
            if (d.Driver.empty() && fs::is_symlink(fs::symlink_status(intf / "driver", ec)))
                d.Driver = fs::read_symlink(intf / "driver", ec).filename().string();
            if (d.SerialDevice.empty())
                if (const std::string tty = TtyName(intf); !tty.empty())
                    d.SerialDevice = roots.Dev + "/" + tty;
        }
        d.SerialAccess = !d.SerialDevice.empty() && canReadWrite(d.SerialDevice);
        const int bus = ReadNumber(dir / "busnum"), dev = ReadNumber(dir / "devnum");
        if (bus > 0 && dev > 0) {
            char node[32];
            std::snprintf(node, sizeof node, "/bus/usb/%03d/%03d", bus, dev);
            d.UsbDevice = roots.Dev + node;
            d.UsbAccess = canReadWrite(d.UsbDevice);
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::string FtdiDevicesToPnpText(const std::vector<TFtdiDevice>& devices) {
    std::string text;
    for (const auto& d : devices) {
        // Instance ids and classes are single pieces of the line.
        std::string instance =
            "USB\\VID_0403&PID_6001\\" + (d.Serial.empty() ? d.SysName : d.Serial);
        std::replace(instance.begin(), instance.end(), ' ', '_');
        std::string friendly;
        if (!d.Usable())
            friendly = d.Kardu ? d.Description : "FTDI device without access";
        else if (d.SerialAccess)
            friendly = "USB Serial Port (" + fs::path(d.SerialDevice).filename().string() + ")";
        else
            friendly = "USB Serial Converter";
        text += std::string(d.Usable() ? "OK" : "Error") + " " + instance + " " +
                (d.SerialDevice.empty() ? "USB" : "Ports") + " " + friendly + "\n";
    }
    return text;
}

std::string FindRepairScript(const std::vector<std::string>& extraCandidates) {
    static constexpr const char* kName = "nuvar-udev-install.sh";
    const std::string exe = Paths::ExeDir();
    std::vector<std::string> candidates{exe + kName, exe + "scripts/" + kName,
                                        exe + "../share/nuvar/" + kName};
    candidates.insert(candidates.end(), extraCandidates.begin(), extraCandidates.end());
    for (const auto& c : candidates) {
        std::error_code ec;
        if (!c.empty() && fs::is_regular_file(c, ec)) {
            const fs::path p = fs::weakly_canonical(c, ec);
            return ec ? c : p.string();
        }
    }
    return {};
}

TDrive::TDrive(TUsbProbeRoots roots) : fRoots(std::move(roots)) {}

TFTState TDrive::GetFTState() {
    fDevices = ReadFtdiDevices(fRoots);
    fLastText = FtdiDevicesToPnpText(fDevices);
    return ClassifyPnpText(fLastText);
}

std::string TDrive::FTStateToString(TFTState AState) {
    switch (AState) {
    case TFTState::Error:
        return "No driver/Drivers in preinstall cache. Unplug/Plug adapter";
    case TFTState::Nod_NeverPlugged:
        return "No drivers, never plugged in";
    case TFTState::Nod_Unplugged:
        return "No drivers, Unplugged";
    case TFTState::Nod_Plugged:
        return "No drivers, Plugged";
    case TFTState::Unplugged:
        return "Drivers OK, Unplugged";
    case TFTState::Plugged:
        return "Drivers OK, Plugged ";
    }
    return "Error ";
}

TProcessResult TDrive::DoRunScript(const std::string& AScript, std::chrono::milliseconds timeout) {
    std::error_code ec;
    const fs::path script = fs::absolute(AScript, ec);
    if (ec || !fs::is_regular_file(script, ec)) throw EProcessError(SystemErrorText(ENOENT));
    std::vector<std::string> args{Elevator};
    // A script that lost its execute bit (copied around) still runs through the shell.
    if (::access(script.c_str(), X_OK) != 0) args.push_back("/bin/sh");
    args.push_back(script.string());
    TProcessOptions options;
    options.Timeout = timeout;
    options.OwnProcessGroup = false; // pkexec may ask for the password on our terminal
    return RunProcess(args, options);
}

} // namespace nuvar
