// The USB driver state: the classification on recorded device-query texts, the Linux feed on a
// fake sysfs tree, the repair script and nuvar-cli usb-check.
#include "link/driver_probe.h"

#include "cli_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace nuvar {
namespace {

// --- Classification on texts ------------------------------------------------------------------

// Device-query output as a table, with its header, the ruler and column padding.
const char* kHeader = "\r\nStatus  InstanceId                        Class FriendlyName\r\n"
                      "------  ----------                        ----- ------------\r\n";

// One recorded query text and the state ClassifyPnpText must derive from it.
struct TTextCase {
    const char* name;
    std::string lines;
    TFTState state;
};

// Per these cases a device line holds status, instance id, class and friendly name. The name USB
// Serial Port marks a bound driver, and then Unknown means unplugged and any other status plugged;
// a KARDU name under class USB marks the adapter without driver, with Unknown meaning unplugged,
// Error plugged and OK giving Error; other names give Error. A plugged line with driver ends the
// search, a plugged adapter without driver outranks later lines, and otherwise the last device
// line decides.
TEST(DriverProbe, ClassifiesRecordedQueryTexts) {
    const std::string h = kHeader;
    const TTextCase cases[] = {
        {"driver, plugged",
         h + "OK      USB\\VID_0403&PID_6001\\A10KZP4B  Ports USB Serial Port (COM3)\r\n",
         TFTState::Plugged},
        {"driver, unplugged",
         h + "Unknown USB\\VID_0403&PID_6001\\A10KZP4B  Ports USB Serial Port (COM3)\r\n",
         TFTState::Unplugged},
        {"no driver, plugged",
         h + "Error   USB\\VID_0403&PID_6001\\KD000123  USB   KARDU QDX reader\r\n",
         TFTState::Nod_Plugged},
        {"no driver, unplugged",
         h + "Unknown USB\\VID_0403&PID_6001\\KD000123  USB   KARDU QDX reader\r\n",
         TFTState::Nod_Unplugged},
        {"no device line", h, TFTState::Error},
        {"no output", "", TFTState::Error},
        {"maker's name, status OK", "OK USB\\VID_0403&PID_6001\\KD1 USB KARDU QDX\n",
         TFTState::Error},
        {"foreign name", "Error USB\\VID_0403&PID_6001\\X1 USB FT232R USB UART\n", TFTState::Error},
        // Any status but Unknown counts as plugged once the driver names the device.
        {"driver, status Error", "Error USB\\VID_0403&PID_6001\\A1 Ports USB Serial Port (COM4)\n",
         TFTState::Plugged},
        {"plugged ends the search",
         "OK USB\\VID_0403&PID_6001\\A1 Ports USB Serial Port (COM3)\n"
         "Unknown USB\\VID_0403&PID_6001\\KD1 USB KARDU QDX\n",
         TFTState::Plugged},
        {"plugged found after others",
         "Unknown USB\\VID_0403&PID_6001\\KD1 USB KARDU QDX\n"
         "OK USB\\VID_0403&PID_6001\\A1 Ports USB Serial Port (COM3)\n",
         TFTState::Plugged},
        {"otherwise the last line",
         "Unknown USB\\VID_0403&PID_6001\\A1 Ports USB Serial Port (COM3)\n"
         "Unknown USB\\VID_0403&PID_6001\\KD1 USB KARDU QDX\n",
         TFTState::Nod_Unplugged},
        // A remembered, absent device listed later must not hide the adapter that is plugged in
        // without its driver.
        {"plugged without driver, then an absent one",
         "Error USB\\VID_0403&PID_6001\\KD1 USB KARDU QDX\n"
         "Unknown USB\\VID_0403&PID_6001\\A1 Ports USB Serial Port (COM3)\n"
         "Error USB\\VID_0403&PID_6001\\X1 USB FT232R USB UART\n",
         TFTState::Nod_Plugged},
        // Only lines naming USB are device lines; short other lines are no format error.
        {"other lines skipped",
         "WARNING: x\nOK\n\nUnknown USB\\VID_0403&PID_6001\\A1 Ports USB Serial Port\n",
         TFTState::Unplugged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassifyPnpText(c.lines), c.state);
    }
    // A text with only the header, and so Error, maps to the message telling the user to unplug
    // and replug the adapter.
    EXPECT_EQ(TDrive::FTStateToString(ClassifyPnpText(h)),
              "No driver/Drivers in preinstall cache. Unplug/Plug adapter");
}

// Each of these lines names USB yet lacks some of the four columns, so it throws EDriveError
// instead of being classified.
TEST(DriverProbe, ShortDeviceLineIsAFormatError) {
    for (const char* text : {"OK USB Serial\n", "Error USB\\VID_0403&PID_6001\\KD1\n", "USB"}) {
        SCOPED_TRACE(text);
        try {
            ClassifyPnpText(text);
            ADD_FAILURE() << "accepted";
        } catch (const EDriveError& e) {
            EXPECT_STREQ(e.what(), "Wrong Gen-PnpDevice format");
        }
    }
}

// Values outside the named states, here 6 and 255, fall back to "Error "; the trailing spaces in
// some texts are part of the expected output.
TEST(DriverProbe, StateTexts) {
    const std::pair<TFTState, const char*> cases[] = {
        {TFTState::Error, "No driver/Drivers in preinstall cache. Unplug/Plug adapter"},
        {TFTState::Nod_NeverPlugged, "No drivers, never plugged in"},
        {TFTState::Nod_Unplugged, "No drivers, Unplugged"},
        {TFTState::Nod_Plugged, "No drivers, Plugged"},
        {TFTState::Unplugged, "Drivers OK, Unplugged"},
        {TFTState::Plugged, "Drivers OK, Plugged "},
        {static_cast<TFTState>(6), "Error "},
        {static_cast<TFTState>(255), "Error "},
    };
    for (const auto& [state, text] : cases)
        EXPECT_EQ(TDrive::FTStateToString(state), text) << static_cast<int>(state);
}

// --- The Linux feed on a fake sysfs tree ------------------------------------------------------

struct TFakeDevice {
    // The defaults describe the adapter 0403:6001 with its description and serial, no driver, no
    // serial port and no access; each case changes only what it needs through Kardu.
    std::string name = "1-1";
    std::string vendor = "0403", product = "6001";
    std::string description = "KARDU QDX";
    std::string serial = "KD000123";
    std::string driver;     // bound to the interface; empty: none
    std::string tty;        // the port the driver made; empty: none
    bool ttyNode = true;    // its node exists in /dev
    bool ttyAccess = false; // we may open it
    bool usbAccess = false; // we may open the usbfs node
    // bus and dev fill busnum and devnum and name the usbfs node dev/bus/usb/BBB/DDD, zero-padded
    // to three digits.
    int bus = 1, dev = 4;
};

// A temporary sys/ and dev/ laid out as Linux lays them out: bus/usb/devices entries are links
// into the device hierarchy, interfaces are folders of their device with a "driver" link.
class TFakeTree {
public:
    // mkdtemp creates a fresh directory, replacing the XXXXXX of the template in place, so each
    // tree is separate; root is an absolute path.
    TFakeTree() {
        char tmpl[] = "/tmp/nuvar-sysfs-XXXXXX";
        root = ::mkdtemp(tmpl);
        fs::create_directories(root / "sys/bus/usb/devices");
        fs::create_directories(root / "dev");
    }
    // The error_code overload keeps the destructor from throwing if removal fails.
    ~TFakeTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Copying is deleted so no two objects remove the same tree.
    TFakeTree(const TFakeTree&) = delete;
    TFakeTree& operator=(const TFakeTree&) = delete;

    void Add(const TFakeDevice& d) {
        // The real device folder sits in the device hierarchy; its attribute files end in a
        // newline as sysfs ones do, and serial is left out when empty.
        const fs::path real = root / "sys/devices/pci0000:00/usb1" / d.name;
        fs::create_directories(real);
        Write(real / "idVendor", d.vendor + "\n");
        Write(real / "idProduct", d.product + "\n");
        Write(real / "product", d.description + "\n");
        if (!d.serial.empty()) Write(real / "serial", d.serial + "\n");
        Write(real / "busnum", std::to_string(d.bus) + "\n");
        Write(real / "devnum", std::to_string(d.dev) + "\n");
        const fs::path intf = real / (d.name + ":1.0");
        fs::create_directories(intf);
        // From intf the relative link climbs five levels to sys and ends at
        // sys/bus/usb/drivers/<driver>, which is never created, so only the link and its target
        // path name the driver.
        if (!d.driver.empty())
            fs::create_directory_symlink("../../../../../bus/usb/drivers/" + d.driver,
                                         intf / "driver");
        if (!d.tty.empty()) {
            // The driver's port appears as intf/<tty>/tty/<tty>; its /dev node is made only when
            // ttyNode is set, and it counts as openable only when ttyAccess is.
            fs::create_directories(intf / d.tty / "tty" / d.tty);
            if (d.ttyNode) Write(root / "dev" / d.tty, "");
            if (d.ttyAccess) accessible.insert((root / "dev" / d.tty).string());
        }
        char node[32];
        // For bus 3 and device 17 this gives dev/bus/usb/003/017, the path checked in
        // ReportsWhatItFoundOfTheAdapter.
        std::snprintf(node, sizeof node, "dev/bus/usb/%03d/%03d", d.bus, d.dev);
        fs::create_directories((root / node).parent_path());
        Write(root / node, "");
        if (d.usbAccess) accessible.insert((root / node).string());
        const fs::path devices = root / "sys/bus/usb/devices";
        fs::create_directory_symlink(real, devices / d.name);
        fs::create_directory_symlink(intf, devices / (d.name + ":1.0"));
    }

    // The access check is true only for a path in `accessible` that also exists, so ttyAccess
    // without ttyNode still leaves the port closed, as the driver-without-node case expects.
    TUsbProbeRoots Roots() const {
        return {(root / "sys").string(), (root / "dev").string(),
                [this](const std::string& p) { return accessible.count(p) > 0 && fs::exists(p); }};
    }

    fs::path root;
    std::set<std::string> accessible;

private:
    // Binary mode writes the text byte for byte; the temporary stream closes at the end of the
    // statement.
    static void Write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
};

// The auto parameter makes this a function template that takes any callable editing the defaults.
TFakeDevice Kardu(auto change) {
    TFakeDevice d;
    change(d);
    return d;
}

struct TTreeCase {
    const char* name;
    std::vector<TFakeDevice> devices;
    TFTState state;
    size_t listed; // FTDI 0403:6001 devices the probe reports
};

// Per these cases only product 6001 of vendor 0403 is listed; the adapter with a driver is Plugged
// only when its port node exists and may be opened, and without one only when its usbfs node may
// be opened; any FTDI device that may be opened counts, while a foreign one without access gives
// Error.
TEST(DriverProbe, ClassifiesTheUsbDevicesOfSysfs) {
    const auto none = [](TFakeDevice&) {};
    const TTreeCase cases[] = {
        {"nothing plugged in", {}, TFTState::Error, 0},
        {"other devices only",
         {Kardu([](auto& d) { d.vendor = "1d6b", d.product = "0002", d.name = "usb1"; }),
          Kardu([](auto& d) { d.product = "6015"; })},
         TFTState::Error,
         0},
        {"serial port we may open",
         {Kardu([](auto& d) { d.driver = "ftdi_sio", d.tty = "ttyUSB0", d.ttyAccess = true; })},
         TFTState::Plugged,
         1},
        {"serial port we may not open",
         {Kardu([](auto& d) { d.driver = "ftdi_sio", d.tty = "ttyUSB0"; })},
         TFTState::Nod_Plugged,
         1},
        {"no driver, D2XX may open it",
         {Kardu([](auto& d) { d.usbAccess = true; })},
         TFTState::Plugged,
         1},
        {"no driver, no access", {Kardu(none)}, TFTState::Nod_Plugged, 1},
        {"driver without its node in /dev",
         {Kardu([](auto& d) {
             // The driver claims a port whose node is absent from /dev, so ttyAccess cannot make
             // it openable.
             d.driver = "ftdi_sio", d.tty = "ttyUSB0", d.ttyNode = false, d.ttyAccess = true;
         })},
         TFTState::Nod_Plugged,
         1},
        // Its own description must not pass for the name the driver gives.
        {"foreign FTDI device, no access",
         {Kardu([](auto& d) { d.description = "USB Serial Converter"; })},
         TFTState::Error,
         1},
        {"foreign FTDI device we may open",
         {Kardu([](auto& d) { d.description = "FT232R USB UART", d.usbAccess = true; })},
         TFTState::Plugged,
         1},
        {"adapter without access beside a foreign device",
         {Kardu(none), Kardu([](auto& d) { d.name = "1-2", d.description = "FT232R", d.dev = 5; })},
         TFTState::Nod_Plugged,
         2},
        // The description comes from the device: it must not be able to add a device line.
        {"line break in the description",
         {Kardu([](auto& d) {
             // The embedded newline followed by a line shaped like a plugged device with driver
             // would give Plugged if copied into the text unchanged; the expected Nod_Plugged
             // shows it is not.
             d.description = "KARDU\nOK USB\\VID_0403&PID_6001\\X Ports USB Serial Port (COM1)";
         })},
         TFTState::Nod_Plugged,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh tree, removed when the iteration ends.
        TFakeTree tree;
        for (const auto& d : c.devices)
            tree.Add(d);
        TDrive drive(tree.Roots());
        // LastText is added to the failure message.
        EXPECT_EQ(drive.GetFTState(), c.state) << drive.LastText();
        EXPECT_EQ(drive.Devices().size(), c.listed);
    }
}

TEST(DriverProbe, ReportsWhatItFoundOfTheAdapter) {
    TFakeTree tree;
    tree.Add(Kardu([](auto& d) {
        // Driver, port and usbfs access are set but ttyAccess is not, so only UsbAccess comes out
        // true.
        d.name = "3-2.1", d.driver = "ftdi_sio", d.tty = "ttyUSB2", d.bus = 3, d.dev = 17;
        d.usbAccess = true;
    }));
    const auto devices = ReadFtdiDevices(tree.Roots());
    ASSERT_EQ(devices.size(), 1u);
    const TFtdiDevice& d = devices[0];
    EXPECT_EQ(d.SysName, "3-2.1");
    EXPECT_EQ(d.Description, "KARDU QDX");
    EXPECT_EQ(d.Serial, "KD000123");
    EXPECT_TRUE(d.Kardu);
    EXPECT_EQ(d.Driver, "ftdi_sio");
    EXPECT_EQ(d.SerialDevice, (tree.root / "dev/ttyUSB2").string());
    EXPECT_FALSE(d.SerialAccess);
    EXPECT_EQ(d.UsbDevice, (tree.root / "dev/bus/usb/003/017").string());
    EXPECT_TRUE(d.UsbAccess);
    // With a driver bound, the line takes status OK, class Ports and the name USB Serial Converter
    // rather than the device's own description; vendor, product and serial form the instance id.
    EXPECT_EQ(FtdiDevicesToPnpText(devices),
              "OK USB\\VID_0403&PID_6001\\KD000123 Ports USB Serial Converter\n");
}

TEST(DriverProbe, MissingSysfsGivesError) {
    // No sysfs tree and an empty access check: the state is Error and the list is empty, with no
    // exception.
    TDrive drive(TUsbProbeRoots{"/nonexistent/sys", "/nonexistent/dev", {}});
    EXPECT_EQ(drive.GetFTState(), TFTState::Error);
    EXPECT_TRUE(drive.Devices().empty());
}

// --- Repair ------------------------------------------------------------------------------------

const fs::path kScripts = fs::path(NUVAR_TEST_DATA).parent_path().parent_path() / "scripts";
// The script lives in scripts/, two levels above the test data directory.
const std::string kScript = (kScripts / "nuvar-udev-install.sh").string();

class TTempDir {
public:
    TTempDir() {
        char tmpl[] = "/tmp/nuvar-repair-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TTempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Writes a file into the directory with mode 0755 when executable, otherwise 0644, which has
    // no execute bit for anyone, and returns its path.
    std::string File(const std::string& name, const std::string& text, bool executable) const {
        const fs::path p = path / name;
        std::ofstream(p) << text;
        fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
        return p.string();
    }
    fs::path path;
};

// The script only ever prints here: nothing in these cases reaches the installing part.
TEST(RepairScript, PrintsTheRuleForAValidUserAndRefusesEverythingElse) {
    // args follow `env`, which lets a case set a variable such as PKEXEC_UID, or clear one with
    // -u, before the script starts.
    struct TCase {
        const char* name;
        std::vector<std::string> args; // after "env"
        int exitCode;
        const char* out; // expected in stdout
        const char* err; // expected in stderr
    };
    // A 33-character name, which is refused as not a valid user name.
    const std::string longName(33, 'a');
    const TCase cases[] = {
        {"named user", {kScript, "--user", "root", "--print"}, 0, "OWNER=\"root\"", ""},
        {"user from pkexec", {"PKEXEC_UID=0", kScript, "--print"}, 0, "OWNER=\"root\"", ""},
        {"nobody known",
         {"-u", "PKEXEC_UID", "-u", "SUDO_UID", kScript, "--print"},
         1,
         "",
         "cannot tell whose access to grant"},
        {"quote", {kScript, "--user", "a\"b", "--print"}, 1, "", "not a valid user name"},
        {"rule injection",
         {kScript, "--user", "x\", RUN+=\"/bin/sh", "--print"},
         1,
         "",
         "not a valid user name"},
        {"sed injection", {kScript, "--user", "a/e&", "--print"}, 1, "", "not a valid user name"},
        {"option-like", {kScript, "--user", "-rf", "--print"}, 1, "", "not a valid user name"},
        {"empty", {kScript, "--user", "", "--print"}, 1, "", "not a valid user name"},
        {"too long", {kScript, "--user", longName, "--print"}, 1, "", "not a valid user name"},
        {"unknown user",
         {kScript, "--user", "nuvar_no_such_user", "--print"},
         1,
         "",
         "no such user"},
        {"uid not a number", {"PKEXEC_UID=0;id", kScript, "--print"}, 1, "", "not a user id"},
        {"unknown option", {kScript, "--print", "--force"}, 2, "", "unknown argument: --force"},
        {"option without value", {kScript, "--print", "--user"}, 2, "", "usage:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"env"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A 20-second timeout keeps a hanging script from stalling the suite.
        const TProcessResult r = RunProcess(args, {.Timeout = std::chrono::seconds(20)});
        EXPECT_EQ(r.ExitCode, c.exitCode) << r.ErrorOutput;
        EXPECT_NE(r.Output.find(c.out), std::string::npos) << r.Output;
        EXPECT_NE(r.ErrorOutput.find(c.err), std::string::npos) << r.ErrorOutput;
        // A refused run must print nothing on standard output, so no partial rule can be taken for
        // a valid one.
        if (c.exitCode != 0) {
            EXPECT_EQ(r.Output, "");
        }
    }
}

TEST(RepairScript, RuleGivesTheAdapterToTheUser) {
    const TProcessResult r = RunProcess({kScript, "--user", "root", "--print"});
    ASSERT_EQ(r.ExitCode, 0) << r.ErrorOutput;
    // The user placeholder must be fully replaced in the printed rule.
    EXPECT_EQ(r.Output.find("@NUVAR_USER@"), std::string::npos);
    size_t owned = 0;
    size_t latency = 0;
    std::istringstream lines(r.Output);
    // Every rule line, skipping blanks and comments, must match vendor 0403 and product 6001 and
    // must not contain RUN, so the rule starts no program.
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_NE(line.find("idVendor}==\"0403\""), std::string::npos) << line;
        EXPECT_NE(line.find("idProduct}==\"6001\""), std::string::npos) << line;
        EXPECT_EQ(line.find("RUN"), std::string::npos) << line;
        if (line.find("OWNER=\"root\"") != std::string::npos) ++owned;
        // The serial driver's port of the adapter answers short replies at once.
        if (line.find("SUBSYSTEM==\"usb-serial\"") != std::string::npos &&
            line.find("ATTR{latency_timer}=\"1\"") != std::string::npos)
            ++latency;
    }
    EXPECT_EQ(owned, 2u); // the USB device node and the serial port
    EXPECT_EQ(latency, 1u);
}

TEST(RepairScript, RunsThroughTheElevatorWithTheScriptsFullPath) {
    // The elevator here prints each argument on its own line, so Output shows exactly the command
    // DoRunScript passed to it.
    TTempDir tmp;
    // Stands in for pkexec: shows what it was asked to run.
    const std::string elevator = tmp.File("elevate", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n", true);
    const std::string runnable = tmp.File("repair.sh", "#!/bin/sh\n", true);
    const std::string copied = tmp.File("copied.sh", "#!/bin/sh\n", false);

    TDrive drive;
    drive.Elevator = elevator;
    // An executable script is passed as the single argument.
    EXPECT_EQ(drive.DoRunScript(runnable).Output, runnable + "\n");
    // A script without its execute bit still runs, through the shell.
    EXPECT_EQ(drive.DoRunScript(copied).Output, "/bin/sh\n" + copied + "\n");
    try {
        // A missing script throws EProcessError carrying the system error text.
        drive.DoRunScript((tmp.path / "missing.sh").string());
        ADD_FAILURE() << "ran a missing script";
    } catch (const EProcessError& e) {
        EXPECT_STREQ(e.what(), "Error 2: No such file or directory");
    }
    // An elevator path that does not exist also ends in EProcessError.
    drive.Elevator = (tmp.path / "no-pkexec").string();
    EXPECT_THROW(drive.DoRunScript(runnable), EProcessError);
}

// --- nuvar-cli usb-check -----------------------------------------------------------------------

TEST(UsbCheckCli, ReportsTheStateAndRunsTheRepair) {
    // usb-check gets only the tree's roots, through --sysfs-root and --dev-root, and not the
    // `accessible` set, so ttyAccess is left unset here.
    TFakeTree tree;
    // Files the test made are ours to open: the adapter's serial port is reachable.
    tree.Add(Kardu([](auto& d) { d.driver = "ftdi_sio", d.tty = "ttyUSB0"; }));
    TFakeTree empty;
    TTempDir tmp;
    // Stand-ins for pkexec: one that runs the real script harmlessly, one that fails.
    const std::string printing =
        tmp.File("print", "#!/bin/sh\nexec \"$@\" --print --user root\n", true);
    // The failing one writes to standard error and exits 3, which the tool reports as the script's
    // exit code.
    const std::string failing = tmp.File("fail", "#!/bin/sh\necho refused >&2\nexit 3\n", true);
    auto roots = [](const TFakeTree& t) {
        return std::vector<std::string>{"--sysfs-root", (t.root / "sys").string(), "--dev-root",
                                        (t.root / "dev").string()};
    };
    struct TCase {
        const char* name;
        // A reference member: the cases stay within the scope of tree and empty, which they refer
        // to.
        const TFakeTree& tree;
        std::vector<std::string> args;
        int status;
        std::string outStart; // stdout begins with it
        const char* outHas;
        const char* errHas;
    };
    // The repair runs still exit 1 because the empty tree has no adapter after the repair either;
    // the script's name is expected on standard error.
    const TCase cases[] = {
        // No usable adapter is a failure the exit status tells, also in JSON.
        {"no adapter",
         empty,
         {},
         1,
         "No driver/Drivers in preinstall cache. Unplug/Plug adapter\n",
         "",
         ""},
        {"no adapter json", empty, {"--json"}, 1, "{", "\"state\": \"Error\"", ""},
        {"adapter", tree, {}, 0, "Drivers OK, Plugged \n", "ttyUSB0", ""},
        {"json", tree, {"--json"}, 0, "{", "\"state\": \"Plugged\"", ""},
        {"repair",
         empty,
         {"--repair", "--elevator", printing},
         1,
         "No driver/Drivers in preinstall cache. Unplug/Plug adapter\n",
         "OWNER=\"root\"",
         "nuvar-udev-install.sh"},
        {"repair fails",
         empty,
         {"--repair", "--elevator", failing},
         1,
         "No driver",
         "",
         "The repair script failed (exit 3)"},
        {"repair without elevator",
         empty,
         {"--repair", "--elevator", (tmp.path / "none").string()},
         1,
         "No driver",
         "",
         "Error 2: No such file or directory"},
        {"repair script missing",
         empty,
         {"--repair", "--script", (tmp.path / "none.sh").string()},
         1,
         "No driver",
         "",
         "Repair script not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"usb-check"};
        for (const auto& a : roots(c.tree))
            args.push_back(a);
        args.insert(args.end(), c.args.begin(), c.args.end());
        const TCliResult r = RunCli(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // rfind at position 0 tests that stdout starts with outStart; an empty outHas or errHas
        // always matches, since find of an empty string returns 0.
        EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace nuvar
