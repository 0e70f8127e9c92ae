// Settings file reader and writer on arbitrary file content: no crash, no hang, the written
// text reads back to itself, and the keys SaveIni writes read back as they were.
#include "store/ini_file.h"
#include "store/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace nuvar;

namespace {

// One scratch folder per run, removed when the run ends.
struct TWorkDir {
    std::string path;
    TWorkDir() {
        std::string t = "/tmp/nuvar_ini_fuzz_XXXXXX";
        if (!::mkdtemp(t.data())) std::abort();
        path = t + "/";
    }
    ~TWorkDir() { ::rmdir(path.c_str()); }
};

const std::string& WorkDir() {
    static const TWorkDir dir;
    return dir.path;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    TIniFile doc;
    doc.LoadFromText(text);
    const std::string once = doc.ToText();
    TIniFile again;
    again.LoadFromText(once);
    Check(again.ToText() == once);

    // A written value reads back trimmed, on its own line, whatever it holds.
    const std::string value = text.substr(0, std::min<size_t>(text.size(), 40));
    doc.WriteString("OPTIONS", "SAVEFOLDER", value);
    again.LoadFromText(doc.ToText());
    const auto back = again.Value("OPTIONS", "SAVEFOLDER");
    Check(back.has_value());
    for (char c : *back)
        Check(c != '\r' && c != '\n');

    // The whole settings class over the same content as a file.
    const std::string file = WorkDir() + "nuvar.ini";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    TFormatSettings formats;
    formats.DecimalSeparator = size > 0 && (data[0] & 1) ? ',' : '.';
    TIniLoad s(file, formats, WorkDir());
    Check(!s.AverageGraph && s.AvgWindow == 1 && !s.SaveAverages);
    Check(s.Atx.size() <= TIniLoad::kHistoryCount && s.Btx.size() <= TIniLoad::kHistoryCount);
    Check(s.SaveIni());
    TIniLoad r(file, formats, WorkDir());
    Check(r.Mode == s.Mode && r.SafeMode == s.SafeMode &&
          r.ExplicitTimeZone == s.ExplicitTimeZone && r.ShamraW == s.ShamraW &&
          r.ReadFromDate == s.ReadFromDate && r.ReadDate == s.ReadDate);
    for (int n = 1; n <= TIniLoad::kButtonCount; ++n)
        Check(r.ButtonOrder[n].find('\n') == std::string::npos);
    std::remove(file.c_str());
    return 0;
}
