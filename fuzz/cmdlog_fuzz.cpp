// The viewer's import of a saved command log: serial markers, "D" commands and the replies that
// follow them, rebuilt into data files by the data module.
#include "parse/schrott.h"
#include "store/data_module.h"
#include "viewer/calib.h"
#include "viewer/log_model.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace nuvar;
namespace fs = std::filesystem;

namespace {

const fs::path& Scratch() {
    static const fs::path dir = [] {
        char name[] = "/tmp/nuvar_cmdlog_fuzz_XXXXXX";
        if (!mkdtemp(name)) std::abort();
        std::atexit([] { fs::remove_all(Scratch()); });
        return fs::path(name);
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path log = Scratch() / "command.csv";
    if (FILE* f = std::fopen(log.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const fs::path out = Scratch() / "out";
    fs::create_directories(out);

    Tdmd dmd;
    dmd.SetSaveFolder(out.string());
    TCalib calib;
    TSchrott sch;
    sch.SetNow([] { return 45366.5; });
    TLogModel model{dmd, calib};
    model.SetSch(&sch);
    model.ImportCommandLog(log.string());

    for (const auto& file : model.ImportedFiles())
        if (!fs::exists(file)) __builtin_trap(); // reported as written but not there
    if (model.ImportMessages().size() > size) __builtin_trap();
    fs::remove_all(out);
    return 0;
}
