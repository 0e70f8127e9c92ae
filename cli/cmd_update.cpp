// update-check: the firmware check against the update server (newer logger firmware files and
// adapter firmware file are fetched into fw/), whether a newer nuvar is offered, and the
// end-of-life notice. Installing a new nuvar is left to the desktop application.
#include "cli/commands.h"
#include "cli/record_out.h"

#include "core/datetime.h"
#include "core/text.h"
#include "engine/update.h"
#include "store/settings.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifndef NUVAR_VERSION_MAJOR
// The version used when the build defines no NUVAR_VERSION_MAJOR, which makes it 0.1.
#define NUVAR_VERSION_MAJOR 0
#define NUVAR_VERSION_MINOR 1
#endif

namespace nuvar::cli {

namespace {

// An empty appVersion means the built version.
struct TUpdateArgs {
    bool json = false;
    std::string appVersion;
};

// The territory of the user's locale ("zh_CN.UTF-8" -> "CN").
TCountry CountryFromLocale() {
    // The variables are checked in this order, and the first one that is set and non-empty
    // decides. For "zh_CN.UTF-8", '_' is at 2 and '.' is at 5, so substr(3, 2) gives "CN". "en_US"
    // has no '.' or '@', so it takes the rest, "US". A value without '_' (such as "C") gives
    // Europe. Only "CN" maps to China.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        const std::string locale = v;
        const size_t us = locale.find('_');
        if (us == std::string::npos) return tEurope;
        const std::string territory =
            locale.substr(us + 1, locale.find_first_of(".@", us) - us - 1);
        return territory == "CN" ? tChina : tEurope;
    }
    return tEurope;
}

// Gives the version as "fw.sub" text, or JSON null when the firmware result is not set.
TJson Version(const RFirmware& f) {
    return f.Result ? TJson(std::to_string(f.Fw) + "." + std::to_string(f.Sub)) : TJson();
}

// A negative firmware number stands for unknown and gives null. Otherwise the result is "$hw.$fw",
// with both bytes in hex.
TJson AdapterVersion(int fw) {
    return fw < 0 ? TJson() : TJson("$" + ByteToHex(kAdapterHw) + ".$" + ByteToHex(uint8_t(fw)));
}

int RunUpdateCheck(const TUpdateArgs& a, const TCliContext& ctx) {
    const TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
    TUpdateSettings settings = TUpdateSettings::FromIni(ini);
    // A non-empty environment passphrase overrides the one from the settings.
    if (const char* env = std::getenv("NUVAR_TAU_PASSPHRASE"); env && *env)
        settings.TauPassphrase = env;

    const std::string version = a.appVersion.empty() ? std::to_string(NUVAR_VERSION_MAJOR) + "." +
                                                           std::to_string(NUVAR_VERSION_MINOR)
                                                     : a.appVersion;
    bool versionOk = false;
    // CompareVersions is called only for its ok flag. A text that is not a version stops here with
    // exit status 2, before std::stoi reads it below.
    CompareVersions(version, "0", &versionOk);
    if (!versionOk) {
        std::cerr << "\"" << version << "\" is no version\n";
        return 2;
    }

    TJson messages = TJson::array();
    std::string lastShown;
    // Every message is kept for the JSON output. Text mode prints only the listed views, and skips
    // a text equal to the last text seen. lastShown is updated for every view, including views
    // that are not printed.
    auto onText = [&](TUpdateView v, const std::string& text) {
        messages.push_back({{"view", EnumName(v)}, {"text", text}});
        if (a.json) return;
        // The label and the status line often say the same: once is enough here.
        if ((v == uvUpdateMsg || v == uvStatus || v == uvBox || v == uvCaption || v == uvWizard) &&
            text != lastShown)
            std::cout << text << "\n";
        lastShown = text;
    };
    // Progress is drawn only when stderr is a terminal, so redirected logs get no carriage-return
    // lines.
    const bool terminal = ::isatty(2) == 1;
    // Progress is drawn only when the total is known. The callback returns true until gCancel is
    // set.
    THttpProgress progress = [terminal](int64_t received, int64_t total) {
        if (terminal && total > 0)
            std::fprintf(stderr, "\r%lld / %lld bytes ", static_cast<long long>(received),
                         static_cast<long long>(total));
        return !gCancel.load();
    };

    TUpdateCheck check(settings);
    check.OnText = onText;
    check.OnProgress = progress;
    check.Country = CountryFromLocale();
    // Every question is answered no, and its text goes to stderr.
    check.OnAsk = [](const std::string&, const std::string& text) {
        std::cerr << text << "\n";
        return false; // a script does not answer; the user runs update-check again
    };

    bool firmwareOk = false;
    std::string error;
    try {
        // A failure or exception in the firmware check is recorded, but the software check below
        // still runs.
        firmwareOk = check.CheckFirmware(false);
        if (!firmwareOk) error = check.LastError();
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Returns the cursor to the start of the line, so later stderr text does not follow the
    // progress figures.
    if (terminal) std::fprintf(stderr, "\r");

    TUpdater updater(settings.UpdatePath, version);
    updater.OnText = onText;
    // Adapts the updater's four-argument progress to the two-argument one above; the first two
    // arguments are ignored.
    updater.OnProgress = [&](size_t, size_t, int64_t received, int64_t total) {
        return progress(received, total);
    };
    const TUpdaterState state = updater.Check();
    // These three updater states count as success; any other state is a failure.
    const bool softwareOk = state == TUpdaterState::usActual ||
                            state == TUpdaterState::usNewVersion ||
                            state == TUpdaterState::usNoFiles;
    // A firmware error takes precedence: the updater's error is used only when there is no error
    // yet.
    if (!softwareOk && error.empty()) error = updater.LastError();

    // The end-of-life notice takes part from version 1.60 on.
    std::vector<std::string> parts;
    // Splits the version on dots, so "1.60" gives major 1 and minor 60. Only the first nine
    // characters of the minor are read, so std::stoi never gets more than nine digits.
    SplitText(version, '.', parts, true);
    const int major = std::stoi(parts[0]);
    const int minor = parts.size() > 1 ? std::stoi(parts[1].substr(0, 9)) : 0;
    const TEolResult eol = check.EolNotice(major, minor, NowLocal());

    // The exit status depends only on the firmware and software checks. The end-of-life result
    // appears in the JSON but does not change the status.
    const bool ok = firmwareOk && softwareOk;
    if (a.json) {
        TJson files = TJson::array();
        for (const auto& f : check.QlrResults())
            files.push_back({{"file", f.name},
                             {"local", Version(f.local)},
                             {"web", f.fetched ? Version(f.web) : TJson()},
                             {"fetched", f.fetched},
                             {"upgraded", f.upgraded}});
        TJson j;
        j["ok"] = ok;
        j["updatePath"] = settings.UpdatePath;
        j["firmware"] = {{"ok", firmwareOk},
                         {"files", files},
                         {"adapter",
                          {{"file", kAdapterFile},
                           {"local", AdapterVersion(check.AdapterLocalFw())},
                           {"web", AdapterVersion(check.AdapterWebFw())},
                           {"fetched", check.AdapterFetched()},
                           {"upgraded", check.AdapterUpgraded()}}}};
        j["software"] = {{"state", EnumName(state)},
                         {"current", version},
                         {"available", updater.Descriptor().version.empty()
                                           ? TJson()
                                           : TJson(updater.Descriptor().version)},
                         {"notes", updater.Descriptor().notes}};
        j["eol"] = {{"ran", eol.ran}, {"outdated", eol.outdated}, {"endOfLife", eol.endOfLife}};
        j["messages"] = messages;
        if (!ok) j["error"] = error;
        // The replace handler keeps dump from throwing on text that is not valid UTF-8.
        std::cout << j.dump(2, ' ', false, TJson::error_handler_t::replace) << "\n";
    }
    // The error goes to stderr in both modes, so the JSON on stdout stays a single document.
    if (!ok) std::cerr << error << "\n";
    return ok ? 0 : 1;
}

} // namespace

void AddUpdateCheckCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TUpdateArgs>();
    auto* sub = app.add_subcommand(
        "update-check", "Fetch newer firmware files from the update server and look for a newer "
                        "nuvar (server: UPDATEPATH in the settings)");
    // --ini writes straight into ctx.iniFile. CLI::ExistingFile rejects a missing file when the
    // command line is parsed.
    sub->add_option("--ini", ctx.iniFile, "Settings file to use instead of the default one")
        ->check(CLI::ExistingFile);
    sub->add_option("--app-version", args->appVersion,
                    "Check as this version of nuvar (default: the version built)");
    sub->add_flag("--json", args->json, "Machine-readable output");
    sub->callback([args, &ctx] { ctx.exitCode = RunUpdateCheck(*args, ctx); });
}

} // namespace nuvar::cli
