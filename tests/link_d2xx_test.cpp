// The D2XX transport and its run-time loading rules, against stand-in libraries built by the
// tests: one that lists two devices (the second an adapter), one without FT_OpenEx, one
// without FT_Purge.
#include "link/d2x.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace nuvar {
namespace {

// A test control of a stand-in library, from the very copy the link loaded.
template <class F> F Control(const char* library, const char* name) {
    // dlopen on a path that is already loaded returns the same handle with a raised count, so the
    // control reaches the state held by the link's copy; the handle is never closed here.
    void* h = dlopen(library, RTLD_NOW);
    EXPECT_NE(h, nullptr) << dlerror();
    return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

// The device count lives in the loaded library and outlasts each test, so tests set it before
// relying on it, and the one that lowers it sets 2 back at the end.
void SetDeviceCount(int n) {
    Control<void (*)(int)>(FAKE_D2XX_FULL, "fake_d2xx_set_device_count")(n);
}

TLinkConfig Library(const char* path) {
    TLinkConfig c;
    c.D2xxLibrary = path;
    return c;
}

class D2xxLink : public ::testing::Test {
protected:
    // The variable is cleared on both sides of every test because it overrides the configured
    // library path, as LibraryPathOrder shows.
    void SetUp() override { ::unsetenv("NUVAR_D2XX_LIBRARY"); }
    void TearDown() override { ::unsetenv("NUVAR_D2XX_LIBRARY"); }

    // Collects every message the link reports, in order, for Said to search by exact text.
    void Listen(TVirt& link) {
        link.OnMsgZal = [this](TVirt&, const std::string& m) { messages.push_back(m); };
    }
    bool Said(const std::string& m) const {
        return std::find(messages.begin(), messages.end(), m) != messages.end();
    }
    std::vector<std::string> messages;
};

TEST_F(D2xxLink, MissingLibraryFailsEveryCallWithoutOpening) {
    TD2X link(Library("/nonexistent/libftd2xx.so"));
    EXPECT_FALSE(link.StartCommunication());
    EXPECT_FALSE(link.PortOpen());
    EXPECT_EQ(link.HubCount(), 0);
    EXPECT_TRUE(link.ListDevices().empty());

    // n starts at 7 so the check after the table shows that the failing calls wrote 0 into it.
    uint32_t n = 7;
    uint8_t byte = 0;
    char text[16];
    struct TCase {
        const char* name;
        std::function<TStatus()> call;
        TStatus status;
    };
    // The count call expects 1 and every other entry point 3; the lambdas capture n, byte and text
    // by reference.
    const std::vector<TCase> cases = {
        {"count", [&] { return link.GetDeviceCount(n); }, 1},
        {"string", [&] { return link.GetDeviceString(0, text, sizeof text, kListBySerial); }, 3},
        {"purge", [&] { return link.Purge(kPurgeRxTx); }, 3},
        {"queue", [&] { return link.GetQueueStatus(n); }, 3},
        {"write", [&] { return link.WriteBytes(&byte, 1, n); }, 3},
        {"read", [&] { return link.ReadBytes(&byte, 1, n); }, 3},
        {"dtr", [&] { return link.SetDtr(); }, 3},
        {"rts", [&] { return link.ClrRts(); }, 3},
        {"data", [&] { return link.SetDataCharacteristics(8, 0, 0); }, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.status) << c.name;
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(link.GetCommState(text));
    EXPECT_EQ(link.CisloAdapteru(), "");
    EXPECT_FALSE(link.AdapterPresent());
}

TEST_F(D2xxLink, OpensTheDeviceWhoseDescriptionHasKardu) {
    SetDeviceCount(2);
    TD2X link(Library(FAKE_D2XX_FULL));
    Listen(link);
    ASSERT_TRUE(link.StartCommunication());
    EXPECT_TRUE(link.PortOpen());
    // The library reports the descriptor of the device it opened: the second of the two, the one
    // whose description contains KARDU.
    EXPECT_STREQ(Control<const char* (*)()>(FAKE_D2XX_FULL, "fake_d2xx_opened")(),
                 "QDX KARDU Reader");
    EXPECT_EQ(link.Serial(), "QD22BB");
    EXPECT_EQ(link.Descriptor(), "QDX KARDU Reader");
    // 8N1 at 500000 baud, the modem lines pulsed, both queues purged.
    EXPECT_EQ(Control<uint32_t (*)()>(FAKE_D2XX_FULL, "fake_d2xx_baud")(), 500000u);
    // Calls are recorded in order: the data format first, then both modem lines cleared and set
    // again, then the purge.
    EXPECT_STREQ(Control<const char* (*)()>(FAKE_D2XX_FULL, "fake_d2xx_calls")(),
                 "Data(8,0,0)FT_ClrRts FT_ClrDtr FT_SetDtr FT_SetRts FT_Purge(3) ");
    EXPECT_TRUE(messages.empty());

    EXPECT_EQ(link.CisloAdapteru(), "00-000012345678*73");
    uint8_t hw = 0, fw = 0;
    EXPECT_TRUE(link.ReadHwFw(hw, fw));
    EXPECT_EQ(hw, 0xD1);
    EXPECT_EQ(fw, 0x2A);
    EXPECT_TRUE(link.AdapterPresent());
    uint32_t status = 0;
    EXPECT_EQ(link.GetModemStatus(status), stOK);
    EXPECT_EQ(status, 0x30u);

    // Closing releases the device, so the library's opened descriptor goes back to empty.
    EXPECT_TRUE(link.CloseCommunication());
    EXPECT_FALSE(link.PortOpen());
    EXPECT_STREQ(Control<const char* (*)()>(FAKE_D2XX_FULL, "fake_d2xx_opened")(), "");
}

TEST_F(D2xxLink, NoAdapterAmongTheDevices) {
    struct TCase {
        int devices;
        bool listed;
    };
    // With no devices the opening says nothing; with one device, which is not the adapter, it
    // reports the failure and then lists that device. HubCount gives the library's count either
    // way.
    for (const TCase c : {TCase{0, false}, TCase{1, true}}) {
        SCOPED_TRACE(c.devices);
        SetDeviceCount(c.devices);
        messages.clear();
        TD2X link(Library(FAKE_D2XX_FULL));
        Listen(link);
        EXPECT_FALSE(link.StartCommunication());
        EXPECT_FALSE(link.PortOpen());
        EXPECT_EQ(link.HubCount(), c.devices);
        EXPECT_EQ(Said("FT_OpenEx cannot open the device, wait !"), c.devices > 0);
        // After an opening that found nothing, the count lists what is there.
        EXPECT_EQ(Said("Serial=FT11AA, Descriptor=USB <-> Serial Converter"), c.listed);
    }
    // Restores the count the other tests expect from the shared library state.
    SetDeviceCount(2);
}

TEST_F(D2xxLink, ListingDoesNotNeedAnOpenPort) {
    SetDeviceCount(2);
    TD2X link(Library(FAKE_D2XX_FULL));
    const auto devices = link.ListDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].Serial, "FT11AA");
    EXPECT_EQ(devices[1].Descriptor, "QDX KARDU Reader");
    // A closed link does not list on a count.
    messages.clear();
    Listen(link);
    // A count on a link that was never opened adds no listing messages, unlike the failed opening
    // above.
    EXPECT_EQ(link.HubCount(), 2);
    EXPECT_TRUE(messages.empty());
}

TEST_F(D2xxLink, MissingEntryPoints) {
    {
        TD2X link(Library(FAKE_D2XX_NO_OPENEX));
        Listen(link);
        // Without FT_OpenEx the opening fails with an error naming the descriptor it tried, yet
        // counting still works and finds both devices.
        EXPECT_FALSE(link.StartCommunication());
        EXPECT_TRUE(Said("FT_OpenEx, for descriptor: QDX KARDU Reader : Error !"));
        EXPECT_TRUE(Said("FT_OpenEx cannot open the device, wait !"));
        EXPECT_EQ(link.HubCount(), 2);
    }
    {
        TD2X link(Library(FAKE_D2XX_NO_PURGE));
        // Without FT_Purge the opening still succeeds, while Purge itself answers 3 like the calls
        // of a missing library.
        ASSERT_TRUE(link.StartCommunication());
        EXPECT_EQ(link.Purge(kPurgeRxTx), 3);
        // Every command starts with a purge: without one nothing is sent.
        EXPECT_FALSE(link.AdapterTransact("$01;$F0", 5));
        EXPECT_EQ(link.CisloAdapteru(), "");
        EXPECT_EQ(link.LinesHigh(), 3);
    }
}

TEST_F(D2xxLink, LibraryPathOrder) {
    struct TCase {
        const char* env;
        const char* configured;
        const char* used;
    };
    // Order of choice: a non-empty environment variable, then a non-empty configured path, then
    // the default libftd2xx.so; an empty variable counts as unset.
    const std::vector<TCase> cases = {
        {nullptr, "", "libftd2xx.so"},
        {nullptr, "/opt/x/libd2xx.so", "/opt/x/libd2xx.so"},
        {"", "/opt/x/libd2xx.so", "/opt/x/libd2xx.so"},
        {"/env/libd2xx.so", "/opt/x/libd2xx.so", "/env/libd2xx.so"},
    };
    for (const auto& c : cases) {
        if (c.env)
            ::setenv("NUVAR_D2XX_LIBRARY", c.env, 1);
        else
            ::unsetenv("NUVAR_D2XX_LIBRARY");
        EXPECT_EQ(TD2xxLibrary::ResolvePath(Library(c.configured)), c.used);
    }
    // The environment wins over a configured path that does not load.
    SetDeviceCount(2);
    ::setenv("NUVAR_D2XX_LIBRARY", FAKE_D2XX_FULL, 1);
    // The configured path cannot load, so a count of 2 shows that the library named by the
    // environment was the one used.
    TD2X link(Library("/nonexistent/libftd2xx.so"));
    EXPECT_EQ(link.HubCount(), 2);
}

} // namespace
} // namespace nuvar
