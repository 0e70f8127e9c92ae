// firmware-info: the image table of an adapter firmware file. The pass phrase comes from the
// settings ([ADAPTER] TAUPASSPHRASE) or NUVAR_TAU_PASSPHRASE and is never printed.
#include "cli/commands.h"

#include "core/text.h"
#include "link/tau_firmware.h"
#include "store/settings.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>

namespace nuvar::cli {

namespace {

struct TFirmwareArgs {
    std::string file;
    bool json = false;
};

int RunFirmwareInfo(const TFirmwareArgs& a, const TCliContext& ctx) {
    std::string phrase;
    if (const char* env = std::getenv("NUVAR_TAU_PASSPHRASE"); env && *env) {
        phrase = env;
    } else {
        const TIniLoad ini = ctx.iniFile.empty() ? TIniLoad() : TIniLoad(ctx.iniFile);
        phrase = ini.TauPassphrase;
    }
    if (phrase.empty()) {
        std::cerr << "No pass phrase for adapter firmware files: set [ADAPTER] TAUPASSPHRASE in "
                     "the settings or NUVAR_TAU_PASSPHRASE\n";
        return 1;
    }

    std::string plain, why;
    const int32_t result = DecipherFirmwareFile(a.file, phrase, plain, why);
    std::vector<RTAu> rows;
    int32_t count = 0;
    size_t badRecord = 0;
    if (result != 0 || !ReadImageTable(plain, 0, 0, rows, count, why, &badRecord)) {
        std::cerr << a.file << ": " << why;
        if (badRecord > 0) std::cerr << " at record " << badRecord;
        if (result == 0) std::cerr << " (a wrong pass phrase or a damaged file)";
        std::cerr << "\n";
        return 1;
    }
    // Each row as the table reads when its image is asked for (fwcount: the count up to the
    // end of that row), and the image's whole record count, the total the flashing reports.
    std::vector<int32_t> records(rows.size(), 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<RTAu> asked;
        ReadImageTable(plain, rows[i].hw, rows[i].fw, asked, records[i], why);
        rows[i].fwcount = i < asked.size() ? asked[i].fwcount : 0;
    }

    if (a.json) {
        nlohmann::ordered_json j;
        j["file"] = a.file;
        j["TauCount"] = rows.size();
        j["images"] = nlohmann::ordered_json::array();
        for (size_t i = 0; i < rows.size(); ++i)
            j["images"].push_back({{"Index", i + 1},
                                   {"hw", rows[i].hw},
                                   {"fw", rows[i].fw},
                                   {"fwcount", rows[i].fwcount},
                                   {"records", records[i]}});
        std::cout << j.dump(2) << "\n";
        return 0;
    }
    std::cout << "File: " << a.file << "\n"
              << "TauCount: " << rows.size() << "\n";
    for (size_t i = 0; i < rows.size(); ++i)
        std::cout << "  " << i + 1 << ": HW=$" << ByteToHex(rows[i].hw) << ", FW=$"
                  << ByteToHex(rows[i].fw) << ", records: " << records[i] << "\n";
    return 0;
}

} // namespace

void AddFirmwareCommand(CLI::App& app, TCliContext& ctx) {
    auto args = std::make_shared<TFirmwareArgs>();
    auto* sub = app.add_subcommand("firmware-info", "Show the images of an adapter firmware file");
    sub->add_option("FILE", args->file, "The adapter firmware file (nuvar.tau)")->required();
    sub->add_option("--ini", ctx.iniFile, "Settings file to use instead of the default one");
    sub->add_flag("--json", args->json, "Machine-readable output");
    sub->callback([args, &ctx] { ctx.exitCode = RunFirmwareInfo(*args, ctx); });
}

} // namespace nuvar::cli
