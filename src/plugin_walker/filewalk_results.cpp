// The result files of a walk, written by the walker's callbacks: "dirs"
// (and, in csv, "type_hist" and "owner_hist") as directories finish, the
// summary files at the end, then the zip.  Every write is checked: a walk
// whose results could not all be written has no "results.zip" and its
// directory goes.
//
// Text is written as valid UTF-8 (bytes of no valid sequence become
// U+FFFD); in xml a line feed and a carriage return become character
// references and other control characters but tab U+FFFD, so that each
// record stays one line of well-formed XML.
#include <inttypes.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/pool.h"
#include "base/str.h"
#include "filewalk_dir.h"
#include "filewalk_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"
#include "walkutil.h"

namespace {

// The replacement sequence that xml_text writes in place of control characters.
const char kReplacement[] = "\xEF\xBF\xBD";

// Repairs the text through str_utf8_repair, copies it into a string and frees the pool copy. Null
// text is treated as empty, and a failed repair gives the empty string.
std::string valid_utf8(const char* text)
{
    char* repaired = str_utf8_repair(text ? text : "");
    if (!repaired) return std::string();
    std::string out(repaired);
    pool_default_free(repaired);
    return out;
}

// Works byte by byte on the repaired text. Bytes from 0x80 up pass through, since their unsigned
// value is not below 0x20. For example "a<b\n" becomes "a&lt;b&#10;", and a byte 0x01 becomes the
// replacement sequence.
std::string xml_text(const char* text)
{
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size() + 8);
    for (const char c : valid) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default:
                // Tab is the only control character kept as it is.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                    out += kReplacement;
                else
                    out += c;
        }
    }
    return out;
}

// Repairs the text, then escapes it through walkutil_escape_csv. The result goes between the
// single quotes of the csv formats.
std::string csv_text(const char* text)
{
    const std::string valid = valid_utf8(text);
    char* escaped = walkutil_escape_csv(valid.c_str());
    if (!escaped) return std::string();  // written as the empty text
    std::string out(escaped);
    pool_default_free(escaped);
    return out;
}

// One formatted write; false (errno set) when it failed.
bool put(FILE* file, const char* format, ...) AC_PRINTF(2, 3);
// vfprintf returns a negative count on failure. errno is forced nonzero in that case, so the code
// that callers log is never 0.
bool put(FILE* file, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = std::vfprintf(file, format, args);
    va_end(args);
    if (written < 0 && errno == 0) errno = EIO;
    return written >= 0;
}

// Flushes, syncs and closes a result file; false (errno set) on failure.
bool close_file(FILE** file)
{
    // Always closes the file and nulls the pointer, even after a failed flush or sync, so callers
    // never close it twice. errno ends as the first failure's code: a failed fsync followed by a
    // clean fclose still returns false with the fsync errno.
    if (!*file) return true;
    bool ok = std::fflush(*file) == 0;
    int error = ok ? 0 : errno;
    if (ok && ::fsync(::fileno(*file)) != 0) {
        ok = false;
        error = errno;
    }
    if (std::fclose(*file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    *file = nullptr;
    errno = error;
    return ok;
}

// Keys of type histograms are matcher keys cut to 32 bits.
const char* type_text(filetype_matcher_s* matcher, uintptr_t key)
{
    return matcher->key_text(static_cast<uint32_t>(key)).c_str();
}

// Keys of owner histograms hold the address of the owner text, which usermap_name and
// usermap_number take.
const char* owner_sid(uintptr_t key)
{
    return reinterpret_cast<const char*>(key);
}

// Finds the directory's own count for a key taken from the cumulative histogram. A key absent from
// the directory's own histogram gives count and bytes of zero, such as a type found only in
// subdirectories.
uint32_t local_count(const walker_hist& hist, uintptr_t key, uint64_t* bytes)
{
    for (const auto& entry : hist)
        if (entry.key == key) {
            *bytes = entry.bytes;
            return entry.count;
        }
    *bytes = 0;
    return 0;
}

bool write_dir_xml(filewalk_walk* walk, const walker_dir_s* dir, filetype_matcher_s* matcher,
                   usermap_s* map)
{
    FILE* out = walk->dirs;
    // Each write is chained with ok &&, so after the first failure nothing more is written. errno
    // still holds that failure for on_directory to log.
    bool ok = put(out,
                  "<dr id=\"%u\" fp=\"%s\" pi=\"%u\" lf=\"%u\" ld=\"%u\" ll=\"%u\" ls=\"%" PRIu64
                  "\" lfz=\"%" PRIu64 "\" omt=\"%u\" aat=\"%u\" cf=\"%u\" cd=\"%u\" cl=\"%u\" cs=\"%" PRIu64
                  "\" ct=\"%u\" mt=\"%u\" at=\"%u\" oi=\"%s\" on=\"%s\">\n",
                  dir->id, xml_text(dir->name()).c_str(), dir->pi, dir->lf, dir->ld, dir->ll,
                  dir->ls, dir->lfz, dir->omt, dir->aat, dir->cf, dir->cd, dir->cl, dir->cs,
                  dir->ct, dir->mt, dir->at, xml_text(dir->owner).c_str(),
                  xml_text(usermap_name(map, dir->owner)).c_str());
    // The directory's own and cumulative histograms of types and owners follow, one line each,
    // before the closing tag.
    for (const auto& e : dir->types)
        ok = ok && put(out, "<th xm=\"%s\" fq=\"%u\" tb=\"%" PRIu64 "\">\n",
                       xml_text(type_text(matcher, e.key)).c_str(), e.count, e.bytes);
    for (const auto& e : dir->owners)
        ok = ok && put(out, "<oh on=\"%s\" fq=\"%u\" tb=\"%" PRIu64 "\">\n",
                       xml_text(usermap_name(map, owner_sid(e.key))).c_str(), e.count, e.bytes);
    for (const auto& e : dir->ctypes)
        ok = ok && put(out, "<cth xm=\"%s\" fq=\"%u\" tb=\"%" PRIu64 "\">\n",
                       xml_text(type_text(matcher, e.key)).c_str(), e.count, e.bytes);
    for (const auto& e : dir->cowners)
        ok = ok && put(out, "<coh on=\"%s\" fq=\"%u\" tb=\"%" PRIu64 "\">\n",
                       xml_text(usermap_name(map, owner_sid(e.key))).c_str(), e.count, e.bytes);
    return ok && put(out, "</dr>\n");
}

bool write_dir_csv(filewalk_walk* walk, const walker_dir_s* dir, filetype_matcher_s* matcher,
                   usermap_s* map)
{
    // The csv record carries the owner as its usermap number. Names are listed once, in the
    // "owners" file written with the summary.
    bool ok = put(walk->dirs,
                  "%u, '%s', %u, %u, %u, %u, %" PRIu64 ", %" PRIu64
                  ", %u, %u, %u, %u, %u, %" PRIu64 ", %u, %u, %u, %u\n",
                  dir->id, csv_text(dir->name()).c_str(), dir->pi, dir->lf, dir->ld, dir->ll,
                  dir->ls, dir->lfz, dir->omt, dir->aat, dir->cf, dir->cd, dir->cl, dir->cs,
                  dir->ct, dir->mt, dir->at, usermap_number(map, dir->owner));
    // One row per cumulative entry: directory ID, key number, local count and bytes, then
    // cumulative count and bytes.
    for (const auto& e : dir->ctypes) {
        uint64_t bytes = 0;
        const uint32_t count = local_count(dir->types, e.key, &bytes);
        ok = ok && put(walk->type_hist, "%u, %u, %u, %" PRIu64 ", %u, %" PRIu64 "\n", dir->id,
                       matcher->key_number(static_cast<uint32_t>(e.key)), count, bytes, e.count,
                       e.bytes);
    }
    for (const auto& e : dir->cowners) {
        uint64_t bytes = 0;
        const uint32_t count = local_count(dir->owners, e.key, &bytes);
        ok = ok && put(walk->owner_hist, "%u, %u, %u, %" PRIu64 ", %u, %" PRIu64 "\n", dir->id,
                       usermap_number(map, owner_sid(e.key)), count, bytes, e.count, e.bytes);
    }
    return ok;
}

// The files a walk writes as directories finish, created at the first.
bool open_dir_files(filewalk_walk* walk)
{
    // The files are created at the first directory, and each creation is recorded for the zip.
    if (walk->dirs) return true;
    walk->dirs = filewalk_result_file(walk, "dirs");
    // filewalk_result_file has already marked the walk failed and logged it.
    if (!walk->dirs) return false;
    if (walk->format != FILEWALK_FORMAT_CSV) return true;
    walk->type_hist = filewalk_result_file(walk, "type_hist");
    if (!walk->type_hist) return false;
    walk->owner_hist = filewalk_result_file(walk, "owner_hist");
    return walk->owner_hist != nullptr;
}

int on_directory(const walker_dir_s* dir, filetype_matcher_s* matcher, usermap_s* map,
                 void* user_data)
{
    auto* walk = static_cast<filewalk_walk*>(user_data);
    tracelog_printf("filewalk", 64, "Filewalk %" PRIu64 " saw directory %s\n", walk->id,
                    dir->name());
    // Taken before the failed flag is read, so the flag and the files are always used under it.
    const std::lock_guard<std::mutex> hold(walk->lock);
    // Once a write has failed, later directories are skipped and each returns 0.
    if (walk->failed || !open_dir_files(walk)) return 0;
    const bool ok = walk->format == FILEWALK_FORMAT_XML ? write_dir_xml(walk, dir, matcher, map)
                                                       : write_dir_csv(walk, dir, matcher, map);
    // errno still holds the failing write's code, set by vfprintf or by put.
    if (!ok) filewalk_result_failed(walk, "dirs", errno);
    return ok ? 1 : 0;
}

// Files are only traced; nothing is written for them.
int on_file(const walker_file_rec* file, filetype_matcher_s*, usermap_s*, void* user_data)
{
    const auto* walk = static_cast<const filewalk_walk*>(user_data);
    tracelog_printf("filewalk", 96, "Filewalk %" PRIu64 " saw file %.*s\n", walk->id,
                    int(file->name().size()), file->name().data());
    return 1;
}

// A path of the summary: relative to the root.
const char* relative(const std::string& root, const std::string& path)
{
    // Paths outside the root are written unchanged. With root "/data", "/data/x/y" gives "x/y" and
    // "/data" gives "". With root "/", "/x" gives "x".
    if (path.compare(0, root.size(), root) != 0) return path.c_str();
    size_t cut = root.size();
    // The slash after a prefix other than "/" is cut as well; root "/" already ends in one.
    if (root != "/" && cut < path.size() && path[cut] == '/') ++cut;
    return path.c_str() + cut;
}

bool write_summary_xml(filewalk_walk* walk, const walker_summary* s, usermap_s* map)
{
    FILE* out = filewalk_result_file(walk, "summary");
    if (!out) return false;
    bool ok = put(out,
                  "<pr fp=\"%s\" st=\"%u\" et=\"%u\" cf=\"%u\" cd=\"%u\" cs=\"%" PRIu64 "\">\n",
                  xml_text(s->root.c_str()).c_str(), s->start_time, s->end_time, s->total_files,
                  s->total_dirs, s->total_bytes);
    for (const auto& f : s->interesting)
        ok = ok && put(out,
                       "<fi fp=\"%s\" pi=\"%u\" ff=\"%u\" fs=\"%" PRIu64
                       "\" fa=\"%u\" fm=\"%u\" fc=\"%u\" oi=\"%s\" on=\"%s\">\n",
                       xml_text(relative(s->root, f.path)).c_str(), f.pi, f.ff, f.fs, f.fa, f.fm,
                       f.fc, xml_text(f.owner_key).c_str(),
                       xml_text(usermap_name(map, f.owner_key)).c_str());
    ok = ok && put(out, "</pr>\n");
    // The file is closed even after a failed write, and either failure makes the result false.
    return close_file(&out) && ok;
}

bool write_summary_csv(filewalk_walk* walk, const walker_summary* s, filetype_matcher_s* matcher,
                       usermap_s* map)
{
    // Writes four files in turn, closing each before creating the next, and stops at the first
    // failure. Every file created is listed for the zip.
    FILE* out = filewalk_result_file(walk, "summary");
    if (!out) return false;
    bool ok = put(out, "'%s', %u, %u, %u, %u, %" PRIu64 "\n", csv_text(s->root.c_str()).c_str(),
                  s->start_time, s->end_time, s->total_files, s->total_dirs, s->total_bytes);
    if (!close_file(&out) || !ok) return false;

    out = filewalk_result_file(walk, "interesting_files");
    if (!out) return false;
    for (const auto& f : s->interesting)
        ok = ok && put(out, "'%s', %u, %u, %" PRIu64 ", %u, %u, %u, '%s', '%s'\n",
                       csv_text(relative(s->root, f.path)).c_str(), f.pi, f.ff, f.fs, f.fa, f.fm,
                       f.fc, csv_text(f.owner_key).c_str(),
                       csv_text(usermap_name(map, f.owner_key)).c_str());
    if (!close_file(&out) || !ok) return false;

    out = filewalk_result_file(walk, "types");
    if (!out) return false;
    // Keys 0 and 1 are fixed rows. Matcher items follow with their key numbers, skipping any
    // numbered 0.
    ok = put(out, "0, '%s'\n1, '%s'\n", FILETYPE_OTHER, FILETYPE_NO_EXT);
    for (size_t i = 0; i < matcher->item_count(); ++i) {
        const auto key = static_cast<uint32_t>(FILETYPE_KEY_ITEMS + i);
        const uint32_t number = matcher->key_number(key);
        if (number != 0)
            ok = ok && put(out, "%u, '%s'\n", number, csv_text(matcher->key_text(key).c_str()).c_str());
    }
    if (!close_file(&out) || !ok) return false;

    out = filewalk_result_file(walk, "owners");
    if (!out) return false;
    // Row 0 pairs an empty SID with the failure name. Every SID the usermap knows follows.
    ok = put(out, "0, '', '%s'\n", USERMAP_FAILED_NAME);
    usermap_iter_t iter;
    for (const char* sid = usermap_first(map, &iter); sid; sid = usermap_next(map, &iter))
        ok = ok && put(out, "%u, '%s', '%s'\n", usermap_number(map, sid), csv_text(sid).c_str(),
                       csv_text(usermap_name(map, sid)).c_str());
    return close_file(&out) && ok;
}

// All three files are closed even after a failure, but only the first failure is reported.
bool close_dir_files(filewalk_walk* walk)
{
    bool ok = true;
    for (FILE** file : {&walk->dirs, &walk->type_hist, &walk->owner_hist})
        if (!close_file(file) && ok) {
            filewalk_result_failed(walk, "dirs", errno);
            ok = false;
        }
    return ok;
}

int on_summary(const walker_summary* summary, filetype_matcher_s* matcher, usermap_s* map,
               void* user_data)
{
    auto* walk = static_cast<filewalk_walk*>(user_data);
    tracelog_printf("filewalk", 32, "Got summary for filewalk %" PRIu64 "\n", walk->id);
    {
        const std::lock_guard<std::mutex> hold(walk->lock);
        // The directory files are closed with sync before the summary is written and everything is
        // zipped.
        if (walk->failed || !close_dir_files(walk)) return 0;
        const bool written = walk->format == FILEWALK_FORMAT_XML
                                 ? write_summary_xml(walk, summary, map)
                                 : write_summary_csv(walk, summary, matcher, map);
        if (!written) {
            // A failure in filewalk_result_file has already marked and logged the walk, so it is
            // not logged twice.
            if (!walk->failed) filewalk_result_failed(walk, "summary", errno);
            return 0;
        }
        if (!filewalk_zip_results(walk)) {
            // filewalk_zip_results logs its own failure.
            walk->failed = true;
            return 0;
        }
        // Set only once "results.zip" is in place. on_finished keeps the directory only when this
        // is set.
        walk->completed = true;
    }
    // Called after the walk's lock is released, so the manager lock is never waited for while the
    // walk's lock is held.
    filewalk_mgr_register_walk(walk->manager, walk);
    return 1;
}

// Whatever the walk left unfinished goes: an aborted, failed or stopped
// walk has no result.
void on_finished(void* user_data)
{
    // Leftover files are closed without checks, since their content no longer counts.
    auto* walk = static_cast<filewalk_walk*>(user_data);
    const std::lock_guard<std::mutex> hold(walk->lock);
    for (FILE** file : {&walk->dirs, &walk->type_hist, &walk->owner_hist})
        if (*file) {
            std::fclose(*file);
            *file = nullptr;
        }
    // The directory of a walk that did not complete goes here. A completed one stays until stop or
    // flush removes it.
    if (!walk->completed) filewalk_dir_remove(walk->dir);
}

}  // namespace

filewalk_walk::~filewalk_walk()
{
    // Files still open are closed without checks.
    for (FILE* file : {dirs, type_hist, owner_hist})
        if (file) std::fclose(file);
}

walker_callbacks filewalk_result_callbacks(void)
{
    // One table serves every walk; each walk record arrives as the user data.
    return walker_callbacks{on_summary, on_directory, on_file, on_finished};
}

FILE* filewalk_result_file(filewalk_walk* walk, const char* name)
{
    // The name is recorded only after the file exists, so the zip never looks for a file that was
    // not created.
    const std::string path = walk->dir + "/" + name;
    FILE* file = filewalk_file_create(path);
    if (!file) {
        filewalk_result_failed(walk, name, errno);
        return nullptr;
    }
    walk->f_log_files.emplace_back(name);
    return file;
}

void filewalk_result_failed(filewalk_walk* walk, const char* what, int error)
{
    // Sets failed, which on_directory and on_summary read to stop further writes.
    walk->failed = true;
    msgs_log(TVX_LOG_ERR, "Failed to write %s of filewalk %" PRIu64 " (errno=%d)\n", what,
             walk->id, error);
}
