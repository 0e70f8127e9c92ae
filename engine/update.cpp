/*
 * Keeps firmware files and the application itself up to date from an HTTP(S) update path, and
 * warns when the running version nears its end of life. TUpdateCheck fetches each logger firmware
 * file and the adapter firmware file into one scratch file in the download folder, checks it, and
 * copies it into the firmware folder only when it is newer; EolNotice reads a version table to
 * pick warning and end-of-life days. TUpdater reads a descriptor of files with SHA-256 sums,
 * downloads and verifies every file into a work folder, then swaps them all into the application
 * folder or none. Progress and messages leave only through the OnText-style callbacks, keyed by
 * TUpdateView.
 */
#include "engine/update.h"

#include "core/datetime.h"
#include "core/decode.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine_format.h"
#include "engine/firmware.h"
#include "link/http.h"
#include "link/tau_firmware.h"
#include "store/settings.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

namespace nuvar {

namespace fs = std::filesystem;

namespace {

// Every Fetch writes this one file, so a caller must finish with what it downloaded before the
// next Fetch overwrites it.
constexpr const char* kScratchName = "t.tmp";
// Kept apart from kScratchName because MatchesDescriptorSum fetches the descriptor while a
// firmware download still sits in the main scratch file.
constexpr const char* kDescriptorScratch = "proj2.tmp";
// A descriptor is a few lines; anything bigger is not one.
constexpr int64_t kMaxDescriptorBytes = int64_t{1} << 20;
// "bom.sha" is fetched again when its copy is older than this.
constexpr double kBomMaxAgeDays = 1.25;

// Only the low byte of v is kept before it is turned into hex digits.
std::string Hex2(int v) {
    return ByteToHex(static_cast<uint8_t>(v));
}

// Both separators count, so "fw\\q.bin" and "fw/q.bin" both give "q.bin"; a name with no separator
// comes back whole.
std::string BaseName(const std::string& name) {
    std::string n = name;
    std::replace(n.begin(), n.end(), '\\', '/');
    const size_t slash = n.rfind('/');
    return slash == std::string::npos ? n : n.substr(slash + 1);
}

// Proves the folder writable by writing and flushing one byte; folder must end with a separator
// because the probe name is appended directly.
bool CanWriteIn(const std::string& folder) {
    // The probe is removed whatever the result, and a failed removal is ignored.
    const std::string probe = folder + "TemporaryFile.deleteme";
    bool ok = false;
    {
        std::ofstream f(probe, std::ios::binary | std::ios::trunc);
        ok = f.good() && static_cast<bool>(f << "x") && static_cast<bool>(f.flush());
    }
    std::error_code ec;
    fs::remove(probe, ec);
    return ok;
}

// The error_code form keeps create_directories from throwing; the is_directory test then covers
// both a new folder and one that was already there.
void EnsureFolder(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec))
        throw EUpdateError(Fmt("Cannot create directory %s", folder.c_str()));
}

// Copies src beside dst first and then renames it over dst: dst is either the old file or the
// whole new one, never a part.
bool CopyReplace(const std::string& src, const std::string& dst, std::string& why) {
    const std::string part = dst + ".part";
    std::error_code ec;
    // overwrite_existing lets a ".part" left by an earlier failed run be reused instead of
    // blocking the copy.
    if (!fs::copy_file(src, part, fs::copy_options::overwrite_existing, ec)) {
        why = ec.message();
        fs::remove(part, ec);
        return false;
    }
    fs::rename(part, dst, ec);
    if (ec) {
        why = ec.message();
        fs::remove(part, ec);
        return false;
    }
    return true;
}

// Drops the time-of-day fraction so EolNotice compares whole days.
TDateTime Day(TDateTime t) {
    return std::floor(t);
}

// Accepts day.month.year, such as "5.11.2024"; TryEncodeDate rejects a day that the month does not
// have.
bool ParseDmy(const std::string& text, TDateTime& out) {
    std::vector<std::string> parts;
    SplitText(Trim(text), '.', parts, true);
    if (parts.size() != 3) return false;
    int d = 0, m = 0, y = 0;
    return TryParseInt(parts[0], d) && TryParseInt(parts[1], m) && TryParseInt(parts[2], y) &&
           TryEncodeDate(y, m, d, out);
}

std::string Dmy(TDateTime t) {
    return FormatDateTime("d.m.yyyy", t);
}

// Either letter case passes; ParseUpdateDescriptor lowercases the sum afterwards so it compares
// with Sha256OfFile's output.
bool IsHex64(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(uint8_t(c)); });
}

// Purely lexical: with root "/app", "/app/fw" gives "fw" and passes, while "/etc" gives "../etc"
// and fails. Callers resolve links first so the test sees real folders.
bool Within(const fs::path& root, const fs::path& p) {
    const fs::path rel = p.lexically_normal().lexically_relative(root.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

// Indexes by the enum value, so the string order has to follow the enum's declaration order.
std::string_view EnumName(TUpdateView v) {
    static constexpr std::array<std::string_view, 12> n{
        "uvUpdateMsg", "uvQlr", "uvQlrWeb",  "uvQdxWeb", "uvStatus", "uvMemo",
        "uvMemoClear", "uvBox", "uvCaption", "uvAbout",  "uvWizard", "uvLog"};
    return n[static_cast<size_t>(v)];
}

std::string_view EnumName(TUpdaterState v) {
    static constexpr std::array<std::string_view, 7> n{"usNotChecked", "usNoConnection", "usActual",
                                                       "usNewVersion", "usNoFiles",      "usFailed",
                                                       "usCompleted"};
    return n[static_cast<size_t>(v)];
}

// Called on every use, so the folder is recreated if it was removed between downloads.
std::string DownloadDir() {
    const std::string dir = Paths::DataDir() + "downloads/";
    std::error_code ec;
    fs::create_directories(dir, ec); // a failure shows as a download that cannot be written
    return dir;
}

std::string UpdateBaseUrl(std::string_view updatePath) {
    if (UrlScheme(updatePath).empty()) return {};
    const size_t hostStart = updatePath.find("://") + 3;
    const size_t slash = updatePath.rfind('/');
    // The last "/" must end the host or come after it: "https://host" names no file.
    if (slash == std::string_view::npos || slash < hostStart) return {};
    if (slash == hostStart) return {}; // "https:///x": no host
    return std::string(updatePath.substr(0, slash));
}

// Returns the highest firmware number among the deciphered table rows for this hardware, or -1.
// why receives a reason only on -1 and is cleared otherwise.
int FindLastQDXFirmware(const std::string& fileName, uint8_t hardware, std::string_view passPhrase,
                        std::string* why) {
    std::string reason;
    int result = -1;
    std::error_code ec;
    if (!fs::is_regular_file(fileName, ec)) {
        reason = "file not found";
    } else if (passPhrase.empty()) {
        reason = "no pass phrase for adapter firmware files";
    } else {
        std::string plain;
        std::vector<RTAu> rows;
        int32_t count = 0;
        // On a decipher or table failure those calls set reason and result stays -1.
        if (DecipherFirmwareFile(fileName, passPhrase, plain, reason) == 0 &&
            ReadImageTable(plain, hardware, 0, rows, count, reason)) {
            for (const RTAu& r : rows)
                if (r.hw == hardware && r.fw > result) result = r.fw;
            if (result < 0) reason = Fmt("no firmware for hardware $%s", Hex2(hardware).c_str());
        }
    }
    if (why) *why = result < 0 ? reason : std::string();
    return result;
}

// Returns 64 lowercase hex digits, or an empty string when the file cannot be opened or a read
// fails; an empty result never equals a descriptor sum, so such a file fails verification.
std::string Sha256OfFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return {};
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::array<char, 65536> buf;
    // The loop ends on end of file; the last short read still has its gcount bytes hashed before
    // that.
    while (in) {
        in.read(buf.data(), buf.size());
        const auto n = in.gcount();
        if (n > 0)
            sha256_update(&ctx, static_cast<size_t>(n), reinterpret_cast<uint8_t*>(buf.data()));
    }
    if (in.bad()) return {};
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest;
    sha256_digest(&ctx, digest.size(), digest.data());
    std::string hex;
    for (uint8_t b : digest)
        hex += LowerCase(ByteToHex(b));
    return hex;
}

// Each line is "version;warning;eol[;notice]" with d.m.yyyy dates. All matching, readable lines
// are taken in turn, so the last one wins. A missing or blank notice counts as 0, which EolNotice
// reads as "no notice page".
bool ReadBomFile(const std::string& fileName, int major, int minor, rBom& out) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return false;
    const std::string version = Fmt("%d.%d", major, minor);
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        SplitText(line, ';', f, true);
        // The version is compared as text, so "1.60" matches only a line that writes it the same
        // way.
        if (f.size() < 3 || Trim(f[0]) != version) continue;
        rBom b;
        b.major = major;
        b.minor = minor;
        int notice = 0;
        // A line whose dates or notice number do not read is passed over, not half used.
        if (!ParseDmy(f[1], b.tWarning) || !ParseDmy(f[2], b.tEol)) continue;
        if (f.size() > 3 && !Trim(f[3]).empty() &&
            (!TryParseInt(Trim(f[3]), notice) || notice < 0 || notice > 255))
            continue;
        b.tShowMsg = static_cast<uint8_t>(notice);
        out = b;
        found = true;
    }
    return found;
}

// Copies only the update-related fields out of the loaded settings.
TUpdateSettings TUpdateSettings::FromIni(const TIniLoad& ini) {
    TUpdateSettings s;
    s.UpdatePath = ini.UpdatePath;
    s.Qlr3Firmware = ini.Qlr3Firmware;
    s.QlrFirmware = ini.QlrFirmware;
    s.Qlr97 = ini.Qlr97;
    s.F97 = ini.F97;
    s.TauPassphrase = ini.TauPassphrase;
    return s;
}

// --- TUpdateCheck

TUpdateCheck::TUpdateCheck(TUpdateSettings settings, THttpOptions http)
    : fSettings(std::move(settings)), fHttp(std::move(http)) {}

void TUpdateCheck::Say(TUpdateView view, const std::string& text) const {
    if (OnText) OnText(view, text);
}

// Empty when the update path has no usable base, which Fetch reports as a bad UPDATEPATH.
std::string TUpdateCheck::FileUrl(const std::string& name) const {
    const std::string base = UpdateBaseUrl(fSettings.UpdatePath);
    return base.empty() ? std::string() : base + "/" + UrlEscapePath(name);
}

// Downloads into the shared scratch file. On any failure the reason is stored in fLastError and
// logged, and false is returned.
bool TUpdateCheck::Fetch(const std::string& url, std::string& why) {
    if (url.empty()) {
        why = "UPDATEPATH \"" + fSettings.UpdatePath +
              "\" is no http:// or https:// address of a file";
    } else {
        const THttpResult r = fHttp.GetToFile(url, DownloadDir() + kScratchName, OnProgress);
        if (r.ok) return true;
        why = r.error;
    }
    fLastError = why;
    Say(uvLog, why);
    return false;
}

// Reports the local version when the file exists; fLocalVersion is what FetchQlr later compares
// the web version against.
void TUpdateCheck::ExamineLocal(const std::string& setting) {
    fLocalVersion.Result = false; // true below only when this file's version line reads
    ReadFirmwareFileIdentity(setting, fLocalVersion);
    const std::string path = Paths::InAppFolder(setting);
    std::error_code ec;
    if (fs::is_regular_file(path, ec))
        Say(uvQlr, Fmt("%d.%d", fLocalVersion.Fw, fLocalVersion.Sub));
    else
        Say(uvQlr, Fmt("File %s doesnt exists", path.c_str()));
}

// Fetches and parses the update descriptor once per CheckFirmware run. A descriptor that answers
// 404 or 410 names no sums, so every file passes; one that fails otherwise, or does not parse,
// refuses every file asked about. Each entry named exactly name or "fw/" + name must match the
// file's SHA-256, and a file no entry names passes.
bool TUpdateCheck::MatchesDescriptorSum(const std::string& name, const std::string& file,
                                        std::string& why) {
    if (!fDescriptorRead) {
        fDescriptorRead = true;
        fDescriptorError.clear();
        fDescriptorSums.clear();
        THttpOptions small = fHttp.Options();
        // Caps the download at 1 MiB without raising a smaller limit already set.
        small.maxBytes = std::min(small.maxBytes, kMaxDescriptorBytes);
        const std::string local = DownloadDir() + kDescriptorScratch;
        const THttpResult r = THttpClient(small).GetToFile(fSettings.UpdatePath, local);
        if (r.ok) {
            std::ifstream in(local, std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            TUpdateDescriptor d;
            if (ParseUpdateDescriptor(text, d, fDescriptorError))
                for (const TUpdateFile& f : d.files)
                    fDescriptorSums.emplace_back(f.path, f.sha256);
        } else if (r.status != 404 && r.status != 410) {
            // Not there at all names nothing; any other failure leaves the sums unknown.
            fDescriptorError = "update descriptor: " + r.error;
        }
        std::error_code ec;
        fs::remove(local, ec);
    }
    if (!fDescriptorError.empty()) {
        why = name + " not checked: " + fDescriptorError;
        return false;
    }
    std::string sum;
    for (const auto& [path, sha256] : fDescriptorSums) {
        if (path != name && path != "fw/" + name) continue;
        // Hashed lazily, and only once even when both "name" and "fw/name" are listed.
        if (sum.empty()) sum = Sha256OfFile(file);
        if (sum != sha256) {
            why = name + " does not match the SHA-256 the update descriptor names for " + path;
            return false;
        }
    }
    return true;
}

// Downloads one logger firmware file and installs it when its version is newer than fLocalVersion.
// Each path appends exactly one TQlrResult to fQlr, with fetched and upgraded telling how far it
// got. Returns false when the download, its file check or the descriptor sum fails; a failed write
// throws EUpdateError.
bool TUpdateCheck::FetchQlr(const std::string& setting) {
    TQlrResult res;
    res.name = BaseName(setting);
    res.local = fLocalVersion;
    const char* name = res.name.c_str();
    const std::string downloading = Fmt("Downloading %s from HTTP", name);
    Say(uvUpdateMsg, downloading);
    Say(uvMemo, downloading);
    const std::string url = FileUrl(res.name);
    Say(uvMemo, "Download " + UrlForDisplay(url));

    std::string why;
    bool ok = Fetch(url, why);
    const std::string scratch = DownloadDir() + kScratchName;
    if (ok) {
        // An error page or a damaged file must not become firmware: what the server sent passes
        // the checks a file passes before it is flashed, or it replaces nothing.
        const TQlrFileCheck check = CheckQlrFirmwareFile(scratch);
        res.web = check.version;
        if (!check.ok) {
            ok = false;
            fLastError = UrlForDisplay(url) + ": no logger firmware file: " + check.error;
            Say(uvLog, fLastError);
        }
    }
    if (!ok) {
        const std::string failed = Fmt("Cannot download %s from web", name);
        Say(uvStatus, failed);
        Say(uvMemo, failed);
        fQlr.push_back(res);
        return false;
    }
    res.fetched = true;
    Say(uvQlrWeb, Fmt("%d.%d", res.web.Fw, res.web.Sub));
    const RFirmware& local = fLocalVersion;
    // Version order is Fw first, then Sub: web 3.5 over local 3.4 is newer; equal versions are
    // not.
    const bool newer = res.web.Fw > local.Fw || (res.web.Fw == local.Fw && res.web.Sub > local.Sub);
    // Only a file about to be installed is checked against the descriptor; an older or equal one
    // is merely reported.
    if (newer && !MatchesDescriptorSum(res.name, scratch, why)) {
        fLastError = UrlForDisplay(url) + ": " + why;
        Say(uvLog, fLastError);
        const std::string failed = Fmt("Cannot download %s from web", name);
        Say(uvStatus, failed);
        Say(uvMemo, failed);
        res.fetched = false;
        fQlr.push_back(res);
        return false;
    }
    std::string text;
    if (newer) {
        const std::string folder = Paths::FirmwareDir();
        EnsureFolder(folder);
        if (!CopyReplace(scratch, folder + res.name, why))
            throw EUpdateError("Cannot write " + folder + res.name + ": " + why);
        res.upgraded = true;
        text = Fmt("Upgraded %s to %d.%d", name, res.web.Fw, res.web.Sub);
    } else {
        text = Fmt("local fw %s (%d.%d) is actual (web %d.%d) ", name, local.Fw, local.Sub,
                   res.web.Fw, res.web.Sub);
    }
    Say(uvUpdateMsg, text);
    Say(uvMemo, text);
    Say(uvMemo, "");
    fQlr.push_back(res);
    return true;
}

// Downloads the adapter firmware file, deciphers it with the configured pass phrase, and installs
// it when its newest firmware for kAdapterHw is above the local file's. A missing local file reads
// as -1, so any readable web file replaces it. Returns false only when the download or decipher
// fails; a failed write throws EUpdateError.
bool TUpdateCheck::CheckAdapter() {
    const std::string file(kAdapterFile);
    const std::string failed = Fmt("Cannot download %s from web", file.c_str());
    Say(uvUpdateMsg, Fmt("Downloading %s from FTP", file.c_str()));
    std::string why;
    if (!Fetch(FileUrl(file), why)) {
        Say(uvUpdateMsg, failed);
        Say(uvStatus, failed);
        return false;
    }
    const std::string scratch = DownloadDir() + kScratchName;
    fAdapterWeb = FindLastQDXFirmware(scratch, kAdapterHw, fSettings.TauPassphrase, &why);
    // A file we cannot read (damaged, tampered, another pass phrase) never replaces ours.
    if (fAdapterWeb < 0) {
        fLastError = FileUrl(file) + ": refused, " + why;
        Say(uvLog, fLastError);
        Say(uvUpdateMsg, failed);
        Say(uvStatus, failed);
        return false;
    }
    fAdapterFetched = true;
    const std::string hw = Hex2(kAdapterHw), web = Hex2(fAdapterWeb);
    Say(uvQdxWeb, Fmt("$%s.$%s", hw.c_str(), web.c_str()));

    // Our own file decides, read now: a newer local file is never replaced by an older one.
    const std::string folder = Paths::FirmwareDir();
    const std::string target = folder + file;
    fAdapterLocal = FindLastQDXFirmware(target, kAdapterHw, fSettings.TauPassphrase);
    fLocalVersion.qdxHw = kAdapterHw;
    // A missing or unreadable local file is recorded as firmware 0, not -1, because the field
    // holds a byte.
    fLocalVersion.qdxFw = static_cast<uint8_t>(std::max(fAdapterLocal, 0));
    if (fAdapterLocal < fAdapterWeb) {
        EnsureFolder(folder);
        std::error_code ec;
        if (!fs::is_regular_file(scratch, ec)) {
            Say(uvQdxWeb, Fmt("File %s doesn't exists", scratch.c_str()));
        } else if (!CopyReplace(scratch, target, why)) {
            throw EUpdateError("Cannot write " + target + ": " + why);
        } else {
            fAdapterUpgraded = true;
            fLocalVersion.qdxFw = static_cast<uint8_t>(fAdapterWeb);
            Say(uvUpdateMsg, Fmt("Upgraded to $%s.$%s", hw.c_str(), web.c_str()));
        }
    } else {
        Say(uvUpdateMsg, Fmt("Already have $%s.$%s or better", hw.c_str(), web.c_str()));
    }
    return true;
}

// Resets all per-run results (including the once-per-run descriptor read) so nothing from an
// earlier run leaks in, then handles the logger files in order and the adapter file last. The
// first failure stops the run, so later files are not tried.
bool TUpdateCheck::CheckFirmware(bool wizard) {
    fQlr.clear();
    fAdapterLocal = fAdapterWeb = -1;
    fAdapterFetched = fAdapterUpgraded = false;
    fLastError.clear();
    fDescriptorRead = false;

    if (Country == tChina) {
        fLastError = "Updates in China are prohibited as the Big China Firewall block acces to "
                     "the EU sites";
        Say(uvBox, fLastError);
        return false;
    }
    const std::string folder = Paths::DataDir();
    // Checked before any download so a read-only data folder throws at once instead of failing
    // half way.
    if (!CanWriteIn(folder))
        throw EUpdateError(Fmt("Cannot update in Read-only folder %s", folder.c_str()));

    Say(uvMemoClear, "");
    Say(uvUpdateMsg, "Checking local versions");
    std::vector<std::string> files{fSettings.Qlr3Firmware, fSettings.QlrFirmware};
    // The third logger file is handled only when F97 is set.
    if (fSettings.F97) files.push_back(fSettings.Qlr97);
    for (const std::string& f : files) {
        ExamineLocal(f);
        if (!FetchQlr(f)) {
            Say(uvUpdateMsg, Fmt("Cannot find %s fw on web", BaseName(f).c_str()));
            return false;
        }
    }
    if (!CheckAdapter()) return false;

    Say(uvUpdateMsg, "Finished !");
    Say(uvUpdateMsg, fSettings.UpdatePath);
    Say(uvLog, "webUpdate.URL=" + fSettings.UpdatePath);
    // OnWizard is called only after every file succeeded and only when the caller asked for it.
    if (wizard && OnWizard) OnWizard();
    return true;
}

// Downloads name into the download folder under its own name, replacing any earlier copy as a
// whole; path is set only on success.
bool TUpdateCheck::FetchSupportFile(const std::string& name, std::string& path) {
    Say(uvUpdateMsg, Fmt("Downloading %s from FTP", name.c_str()));
    std::string why;
    if (!Fetch(FileUrl(name), why)) {
        const std::string failed = Fmt("Cannot download %s from web", name.c_str());
        Say(uvUpdateMsg, failed);
        Say(uvStatus, failed);
        return false;
    }
    const std::string scratch = DownloadDir() + kScratchName;
    std::error_code ec;
    if (!fs::is_regular_file(scratch, ec)) {
        Say(uvQdxWeb, Fmt("File %s doesn't exists", scratch.c_str()));
        return false;
    }
    const std::string target = DownloadDir() + name;
    if (!CopyReplace(scratch, target, why)) {
        Say(uvQdxWeb, Fmt("problem with copying file %s", name.c_str()) + " (" + why + ")");
        return false;
    }
    path = target;
    return true;
}

// Skipped entirely (ran stays false) below version 1.60: 1.59 returns at once, 1.60 and 2.0 run.
// The version table is fetched again when missing or more than 1.25 days (30 hours) old, read, and
// combined with the built-in dates; reaching end of life asks the user and may start
// CheckFirmware.
TEolResult TUpdateCheck::EolNotice(int major, int minor, TDateTime today) {
    TEolResult res;
    if (major < 1 || (major == 1 && minor < 60)) return res;
    res.ran = true;
    res.bomPath = DownloadDir() + std::string(kBomFile);

    std::error_code ec;
    bool stale = !fs::is_regular_file(res.bomPath, ec);
    if (!stale) {
        // A failed time read sets ec, which also marks the copy stale.
        const auto age = fs::file_time_type::clock::now() - fs::last_write_time(res.bomPath, ec);
        stale =
            ec || std::chrono::duration<double, std::ratio<86400>>(age).count() > kBomMaxAgeDays;
    }
    const std::string version = Fmt("%d.%d", major, minor);
    if (stale) {
        Say(uvLog, "bom.sha STAHUJI, casova znacka je stare !!!");
        std::string path;
        res.fetched = FetchSupportFile(std::string(kBomFile), path);
    } else {
        Say(uvLog, "bom.sha nemusim stahovat , casova znacka je ok");
    }
    // Read even when a refetch failed, so an older copy still on disk can still bring the dates
    // forward.
    res.hasLine = ReadBomFile(res.bomPath, major, minor, res.bom);

    // The caption, About lines and notice page appear only on a run that has just downloaded the
    // table and found this version in it.
    if (res.fetched && res.hasLine) {
        if (Day(today) > res.bom.tEol)
            Say(uvCaption, Fmt("Program version %s has reached EOL", version.c_str()));
        else if (Day(today) > res.bom.tWarning)
            Say(uvCaption, Fmt("Program version %s is getting old", version.c_str()));
        Say(uvAbout,
            Fmt("Warning: %s, EOL:%s", Dmy(res.bom.tWarning).c_str(), Dmy(res.bom.tEol).c_str()));
        Say(uvAbout, Fmt("Bom.sha : %s", res.bomPath.c_str()));
        if (res.bom.tShowMsg != 0) {
            std::string page;
            // The notice number names the page: notice 7 fetches "7.html".
            if (FetchSupportFile(Fmt("%d.html", res.bom.tShowMsg), page)) {
                res.noticePath = page;
                if (OnNotice) OnNotice(page);
            }
        }
    }

    // The file may bring the dates forward, never push them back.
    res.warning = EncodeDateTime(kBuiltinWarningYear, kBuiltinWarningMonth, kBuiltinWarningDay);
    res.eol = EncodeDateTime(kBuiltinEolYear, kBuiltinEolMonth, kBuiltinEolDay);
    if (res.hasLine) {
        res.warning = std::min(res.warning, res.bom.tWarning);
        res.eol = std::min(res.eol, res.bom.tEol);
    }
    // Both limits are reached on their own day, since today is compared with >= after the time of
    // day is dropped.
    res.outdated = Day(today) >= res.warning;
    if (res.outdated)
        Say(uvCaption, "Your software is outdated, please upgrade using \"option/check update\"");
    res.endOfLife = Day(today) >= res.eol;
    if (res.endOfLife) {
        res.upgradeAsked = true;
        res.upgradeChosen =
            OnAsk && OnAsk("Properties setup",
                           "Your software is old and needs to be updated to Nuvar 2025. Please "
                           "note that if you continue using the current version, it is at your "
                           "own risk.?");
        // Accepting starts a firmware check that ends with OnWizard; with no OnAsk, upgradeChosen
        // stays false.
        if (res.upgradeChosen) CheckFirmware(true);
    }
    return res;
}

// --- Update descriptor

bool ValidUpdatePath(std::string_view path) {
    if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return false;
    }
    std::vector<std::string> parts;
    SplitText(path, '/', parts, true);
    return std::none_of(parts.begin(), parts.end(),
                        [](const std::string& p) { return p.empty() || p == "." || p == ".."; });
}

// Compares dot-separated numbers part by part, padding the shorter with zeros: "1.2" equals
// "1.2.0", "1.10" is above "1.9", and "2.1" is above "2.0.5". A part that is empty, not all digits
// or over 9 digits makes both inputs invalid; then *ok is false and 0 is returned.
int CompareVersions(std::string_view a, std::string_view b, bool* ok) {
    auto split = [](std::string_view v, std::vector<long>& out) {
        std::vector<std::string> parts;
        SplitText(v, '.', parts, true);
        for (const std::string& p : parts) {
            // Nine digits at most keeps std::stol from overflowing.
            if (p.empty() || p.size() > 9 ||
                !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            out.push_back(std::stol(p));
        }
        return !out.empty();
    };
    std::vector<long> x, y;
    const bool good = split(a, x) && split(b, y);
    if (ok) *ok = good;
    if (!good) return 0;
    const size_t n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    return x < y ? -1 : (x == y ? 0 : 1);
}

// Reads "key = value" lines; keys ignore case, blank lines and lines starting with '#', ';' or '['
// are skipped, and unknown keys are ignored. Exactly one valid version is required. "file" and
// "exec" lines are "<sha256> <path>", with exec marking the file executable; a path may appear
// once. The first bad line stops the parse and is named in why by its 1-based number.
bool ParseUpdateDescriptor(std::string_view text, TUpdateDescriptor& out, std::string& why) {
    out = {};
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string> lines;
    SplitText(text, '\n', lines, true);
    std::set<std::string> paths;
    auto bad = [&](size_t n, const std::string& reason) {
        why = "update descriptor line " + std::to_string(n) + ": " + reason;
        return false;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = Trim(lines[i]);
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return bad(i + 1, "no \"key = value\"");
        const std::string key = LowerCase(Trim(line.substr(0, eq)));
        const std::string value = Trim(line.substr(eq + 1));
        if (key == "version") {
            bool ok = false;
            // Called only to validate the text; the comparison result is unused.
            CompareVersions(value, "0", &ok);
            if (!ok) return bad(i + 1, "\"" + value + "\" is no version");
            if (!out.version.empty()) return bad(i + 1, "a second version");
            out.version = value;
        } else if (key == "file" || key == "exec") {
            // A line with no space after the sum leaves path empty, which ValidUpdatePath refuses.
            const size_t space = value.find_first_of(" \t");
            const std::string sum = value.substr(0, space);
            const std::string path =
                space == std::string::npos ? std::string() : Trim(value.substr(space));
            if (!IsHex64(sum)) return bad(i + 1, "no SHA-256 of 64 hex digits");
            if (!ValidUpdatePath(path))
                return bad(i + 1, "\"" + path + "\" is no path below the application folder");
            if (!paths.insert(path).second) return bad(i + 1, "\"" + path + "\" named twice");
            out.files.push_back({path, LowerCase(sum), key == "exec"});
        } else if (key == "notes") {
            out.notes.push_back(value);
        }
    }
    if (out.version.empty()) {
        why = "update descriptor: no version";
        return false;
    }
    return true;
}

// --- TUpdater

TUpdater::TUpdater(std::string updatePath, std::string currentVersion, std::string appFolder,
                   THttpOptions http)
    : fUpdatePath(std::move(updatePath)), fCurrent(std::move(currentVersion)),
      fAppFolder(appFolder.empty() ? Paths::ExeDir() : std::move(appFolder)),
      fHttp(std::move(http)) {
    // The trailing separator lets CanWriteIn and Replace append names straight to the folder.
    if (fAppFolder.back() != '/') fAppFolder += '/';
}

std::string TUpdater::WorkFolder() const {
    return DownloadDir() + "update/";
}

void TUpdater::Say(TUpdateView view, std::string_view text) const {
    if (OnText) OnText(view, std::string(text));
}

// Records the reason and the state and returns that state, so callers can finish with "return
// Fail(...)". An empty why logs nothing.
TUpdaterState TUpdater::Fail(TUpdaterState state, std::string_view text, const std::string& why) {
    fLastError = why;
    Say(uvWizard, text);
    if (!why.empty()) Say(uvLog, why);
    fState = state;
    return state;
}

// Fetches and parses the descriptor and decides whether its version is newer than fCurrent. The
// work folder is emptied first, so nothing staged by an earlier attempt survives. Leaves fState
// and fDescriptor ready for Install.
TUpdaterState TUpdater::Check() {
    fDescriptor = {};
    fLastError.clear();
    const std::string work = WorkFolder();
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);

    THttpOptions small = fHttp.Options();
    small.maxBytes = std::min(small.maxBytes, kMaxDescriptorBytes);
    const std::string descriptorFile = work + "descriptor";
    const THttpResult r = UpdateBaseUrl(fUpdatePath).empty()
                              ? THttpResult{false, 0, 0,
                                            "UPDATEPATH \"" + fUpdatePath +
                                                "\" is no http:// or https:// address of a file"}
                              : THttpClient(small).GetToFile(fUpdatePath, descriptorFile);
    if (!r.ok) {
        Say(uvWizard, wizard::kNoConnection);
        return Fail(TUpdaterState::usNoConnection, wizard::kNoUpdate, r.error);
    }
    std::ifstream in(descriptorFile, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string why;
    if (!ParseUpdateDescriptor(text, fDescriptor, why))
        return Fail(TUpdaterState::usNoConnection, wizard::kNoUpdate, why);

    bool ok = false;
    const int cmp = CompareVersions(fDescriptor.version, fCurrent, &ok);
    if (!ok)
        return Fail(TUpdaterState::usFailed, wizard::kFailed,
                    "our version \"" + fCurrent + "\" is no version");
    // Equal or older descriptor versions both count as up to date.
    if (cmp <= 0) {
        Say(uvWizard, wizard::kActual);
        return fState = TUpdaterState::usActual;
    }
    if (fDescriptor.files.empty()) return Fail(TUpdaterState::usNoFiles, wizard::kNoFiles, "");
    Say(uvWizard, wizard::kNewVersionFound);
    Say(uvWizard, wizard::kNewVersionAvailable);
    Say(uvWizard, std::string(wizard::kCurrentVersion) + ": " + fCurrent);
    Say(uvWizard, std::string(wizard::kNewVersion) + ": " + fDescriptor.version);
    if (!fDescriptor.notes.empty()) {
        Say(uvWizard, wizard::kWhatsNew);
        for (const std::string& n : fDescriptor.notes)
            Say(uvWizard, n);
    }
    return fState = TUpdaterState::usNewVersion;
}

// Runs Check first if it never ran, and does nothing unless a new version was found; after success
// the state is usCompleted, so a second call returns at once. Every file is downloaded and
// verified before Replace touches the application folder, so a failed download or sum leaves that
// folder unchanged.
TUpdaterState TUpdater::Install() {
    if (fState == TUpdaterState::usNotChecked) Check();
    if (fState != TUpdaterState::usNewVersion) return fState;
    fLastError.clear();
    if (!CanWriteIn(fAppFolder))
        return Fail(TUpdaterState::usFailed, wizard::kFailed,
                    Fmt("Cannot update in Read-only folder %s", fAppFolder.c_str()));

    Say(uvWizard, wizard::kDownloading);
    const std::string base = UpdateBaseUrl(fUpdatePath);
    const std::string work = WorkFolder();
    std::error_code ec;
    fs::create_directories(work, ec);
    const size_t count = fDescriptor.files.size();
    std::vector<std::string> staged;
    for (size_t i = 0; i < count; ++i) {
        const TUpdateFile& f = fDescriptor.files[i];
        // Staged under a number: the name from the server plays no part in where we write.
        const std::string file = work + "file" + std::to_string(i);
        THttpProgress progress;
        if (OnProgress)
            progress = [this, i, count](int64_t received, int64_t total) {
                return OnProgress(i, count, received, total);
            };
        const THttpResult r = fHttp.GetToFile(base + "/" + UrlEscapePath(f.path), file, progress);
        if (!r.ok) return Fail(TUpdaterState::usFailed, wizard::kFailed, r.error);
        if (Sha256OfFile(file) != f.sha256)
            return Fail(TUpdaterState::usFailed, wizard::kFailed,
                        f.path + ": the download does not match its SHA-256");
        Say(uvLog, "Checked " + f.path);
        staged.push_back(file);
    }
    std::string why;
    if (!Replace(staged, why)) return Fail(TUpdaterState::usFailed, wizard::kFailed, why);
    Say(uvWizard, wizard::kCompleted);
    Say(uvWizard, wizard::kPressRestart);
    return fState = TUpdaterState::usCompleted;
}

// Installs staged[i] at fDescriptor.files[i].path, so staged must keep the descriptor's order.
// Phase one copies each file beside its target as ".nuvar-new"; phase two moves each existing
// target to ".nuvar-old" and the new file into place; phase three deletes the old copies. Any
// error runs undo, which walks the steps backwards to put every touched target back and remove new
// copies.
bool TUpdater::Replace(const std::vector<std::string>& staged, std::string& why) {
    struct TStep {
        fs::path target, fresh, old;
        bool existed = false;
        bool freshMade = false;
        bool moved = false;   // the old file is at `old`
        bool swapped = false; // the new file is at `target`
    };
    std::error_code ec;
    // Resolving links in the root first makes the Within test compare real locations.
    const fs::path root = fs::weakly_canonical(fAppFolder, ec);
    if (ec) {
        why = fAppFolder + ": " + ec.message();
        return false;
    }
    std::vector<TStep> steps(staged.size());
    auto undo = [&](const std::string& reason) {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            std::error_code e;
            // A target that did not exist before is removed; an existing one is restored from its
            // old copy on the next line.
            if (it->swapped && !it->existed) fs::remove(it->target, e);
            if (it->moved) fs::rename(it->old, it->target, e);
            if (it->freshMade) fs::remove(it->fresh, e);
        }
        why = reason;
        return false;
    };

    // First every new file beside its target, so that the swap below cannot run out of room.
    for (size_t i = 0; i < staged.size(); ++i) {
        const TUpdateFile& f = fDescriptor.files[i];
        TStep& s = steps[i];
        s.target = root / f.path;
        // The parent is resolved through any links before the check, so a link inside the
        // application folder cannot lead a write outside it.
        const fs::path parent = fs::weakly_canonical(s.target.parent_path(), ec);
        if (ec || !Within(root, parent))
            return undo(f.path + ": leaves the application folder " + root.string());
        s.target = parent / s.target.filename();
        fs::create_directories(parent, ec);
        if (ec) return undo(f.path + ": " + ec.message());
        // symlink_status makes a link at the target count as existing and be moved itself, not
        // followed.
        const auto st = fs::symlink_status(s.target, ec);
        s.existed = fs::exists(st);
        if (s.existed && fs::is_directory(st)) return undo(f.path + ": is a folder");
        s.fresh = s.target.string() + ".nuvar-new";
        s.old = s.target.string() + ".nuvar-old";
        if (!fs::copy_file(staged[i], s.fresh, fs::copy_options::overwrite_existing, ec))
            return undo(f.path + ": " + ec.message());
        s.freshMade = true;
        // A replaced file keeps its mode; a new one is executable only when marked so.
        fs::perms mode = f.exec ? fs::perms(0755) : fs::perms(0644);
        if (s.existed)
            if (const auto old = fs::status(s.target, ec); !ec) mode = old.permissions();
        fs::permissions(s.fresh, mode, ec);
    }
    for (TStep& s : steps) {
        if (s.existed) {
            fs::rename(s.target, s.old, ec);
            if (ec) return undo(s.target.string() + ": " + ec.message());
            s.moved = true;
        }
        fs::rename(s.fresh, s.target, ec);
        if (ec) return undo(s.target.string() + ": " + ec.message());
        // Once in place the new copy is no longer at `fresh`, so undo must not delete there.
        s.freshMade = false;
        s.swapped = true;
    }
    // Old copies are removed only after every swap succeeded; a failed removal leaves a stray
    // ".nuvar-old" file but does not fail the update.
    for (TStep& s : steps)
        if (s.moved) fs::remove(s.old, ec);
    return true;
}

} // namespace nuvar
