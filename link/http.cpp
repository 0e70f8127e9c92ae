/*
 * Fetches one http or https address into a file through libcurl, and provides three helpers for
 * address strings. GetToFile checks the scheme with UrlScheme and opens the target file. It then
 * hands libcurl a TTransfer that both callbacks share: OnWrite appends body bytes under the size
 * cap, and OnProgress forwards counts to the caller's hook and notes a cancel. Afterwards the
 * verdict comes from those flags first and the libcurl code second. Every failure goes through one
 * lambda, which hides any password with UrlForDisplay and removes the file.
 */
#include "link/http.h"

#include "core/text.h"
#include "core/trace.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace nuvar {

namespace {

// Sets up libcurl for the whole process once, however many clients are built; call_once makes
// concurrent constructors wait until the first call has finished.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-transfer state shared by GetToFile and both callbacks; the flags let GetToFile tell its own
// stop reasons apart, which libcurl reports only as generic write or abort errors.
struct TTransfer {
    std::FILE* file = nullptr;
    int64_t written = 0;
    int64_t maxBytes = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const THttpProgress* progress = nullptr;
    bool cancelled = false;
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<TTransfer*>(user);
    const size_t n = size * count;
    // Checked before writing, so the file never exceeds maxBytes: with maxBytes 100 and 90
    // written, a 20-byte chunk is refused whole. Returning anything but n makes libcurl abort.
    if (t.written + static_cast<int64_t>(n) > t.maxBytes) {
        t.tooLarge = true;
        return 0;
    }
    // A short write, such as a full disk, also aborts the transfer and is reported as a write
    // failure rather than a network error.
    if (std::fwrite(data, 1, n, t.file) != n) {
        t.writeFailed = true;
        return 0;
    }
    t.written += static_cast<int64_t>(n);
    return n;
}

// The upload counts are ignored. A non-zero return aborts the transfer, and cancelled lets
// GetToFile report that abort as a cancel.
int OnProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t) {
    auto& t = *static_cast<TTransfer*>(user);
    // A default-constructed THttpProgress holds no function, so it counts as no hook and the
    // transfer goes on.
    if (t.progress && *t.progress && !(*t.progress)(dlNow, dlTotal)) {
        t.cancelled = true;
        return 1;
    }
    return 0;
}

// Lets unique_ptr free the handle on every return path of GetToFile.
struct TCurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

} // namespace

std::string UrlScheme(std::string_view url) {
    const size_t colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    const std::string scheme = LowerCase(url.substr(0, colon));
    return scheme == "http" || scheme == "https" ? scheme : std::string();
}

std::string UrlForDisplay(std::string_view url) {
    const size_t start = url.find("://");
    if (start == std::string_view::npos) return std::string(url);
    const size_t hostStart = start + 3;
    // The authority ends at the first '/', '?' or '#', or at the end, so an '@' in the path or
    // query is never taken for credentials.
    const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    const size_t at = url.rfind('@', hostEnd - 1);
    // rfind can land before the host start, at an '@' inside the scheme part; such a hit is
    // treated as no credentials.
    if (at == std::string_view::npos || at < hostStart) return std::string(url);
    const size_t colon = url.find(':', hostStart);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

// Letters, digits and '-', '.', '_', '~', '/' pass through; every other byte becomes %XX in
// upper-case hex, so "a b/ü" in UTF-8 becomes "a%20b/%C3%BC".
std::string UrlEscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        // The unsigned value keeps isalnum defined for bytes above 127 and keeps the shifts below
        // from sign-extending.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

THttpClient::THttpClient(THttpOptions options) : fOptions(std::move(options)) {
    GlobalInit();
}

THttpResult THttpClient::GetToFile(const std::string& url, const std::string& fileName,
                                   const THttpProgress& progress) const {
    THttpResult r;
    // Fills the error with the displayable address and deletes fileName, ignoring any removal
    // error. This also applies on the scheme check, before the file was opened, so an existing
    // file of that name is removed there too.
    auto fail = [&](const std::string& why) {
        r.ok = false;
        r.error = UrlForDisplay(url) + ": " + why;
        std::error_code ec;
        std::filesystem::remove(fileName, ec);
        return r;
    };

    const std::string scheme = UrlScheme(url);
    if (scheme.empty()) return fail("only http:// and https:// addresses are fetched");

    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("cannot start a transfer");
    // "wb" truncates an existing file, so its old contents never survive a fetch, whether or not
    // the fetch succeeds.
    std::FILE* file = std::fopen(fileName.c_str(), "wb");
    if (!file) {
        TraceLine(tsLink, "fopen " + fileName + ": " + std::strerror(errno));
        return fail("cannot write " + fileName);
    }

    TTransfer t;
    t.file = file;
    t.maxBytes = fOptions.maxBytes;
    t.progress = &progress;
    // Zeroed so that an empty first character later shows that libcurl wrote no message of its
    // own.
    char errorText[CURL_ERROR_SIZE] = {};

    // The option wins over the environment variable; with neither, CAINFO is left unset and
    // libcurl's default store applies.
    std::string caFile = fOptions.caFile;
    if (caFile.empty())
        if (const char* env = std::getenv("NUVAR_CA_FILE"); env && *env) caFile = env;

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Once on https, a redirect may not take us back to plain http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // A status of 400 or more fails as CURLE_HTTP_RETURNED_ERROR instead of writing the server's
    // error page into the file.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its time-outs, which is needed when transfers run off
    // the main thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, fOptions.connectTimeoutSec);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, fOptions.lowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, fOptions.lowSpeedTimeSec);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, fOptions.totalTimeoutSec);
    // Lets libcurl refuse at once when the server announces a larger size; OnWrite still enforces
    // the cap when no size is announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(fOptions.maxBytes));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "nuvar");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Without this, libcurl never calls the transfer-info callback, and neither the hook nor a
    // cancel would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    // Read even after a failure, so an HTTP error can be reported with its code; it stays 0 when
    // no reply came.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.bytes = t.written;
    // The file is closed before the verdict so that fail can delete it; a failed close can still
    // lose buffered data, so it decides only an otherwise good transfer.
    const bool closed = std::fclose(file) == 0;

    // The callbacks' own flags are checked before rc, because libcurl reports those stops only as
    // callback aborts or write errors.
    if (t.cancelled) return fail("cancelled");
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return fail("larger than " + std::to_string(fOptions.maxBytes) + " bytes");
    if (t.writeFailed) return fail("cannot write " + fileName);
    if (rc != CURLE_OK) {
        // Status 0 means no reply was parsed; in that case libcurl's own text is more telling than
        // "HTTP 0".
        if (rc == CURLE_HTTP_RETURNED_ERROR && r.status != 0)
            return fail("HTTP " + std::to_string(r.status));
        return fail(errorText[0] ? errorText : curl_easy_strerror(rc));
    }
    if (!closed) return fail("cannot write " + fileName);
    r.ok = true;
    return r;
}

} // namespace nuvar
