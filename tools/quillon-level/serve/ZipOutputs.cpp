// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/ZipOutputs.h"

#include <fcntl.h>
#include <set>
#include <unistd.h>
#include <zip.h>

namespace quillon::serve
{

// A dot at position 0 makes the whole name the stem, so ".flac" gets no extension. Three "a.flac"
// become "a.flac", "a (2).flac" and "a (3).flac", and a later member already named "a (2).flac"
// moves on to "a (3).flac" or beyond.
void nameApart(std::vector<ZipMember>& members)
{
    std::set<std::string> taken;
    for (auto& m : members)
    {
        const auto dot = m.name.find_last_of('.');
        const auto stem = dot == std::string::npos || dot == 0 ? m.name : m.name.substr(0, dot);
        const auto extension = stem.size() == m.name.size() ? std::string() : m.name.substr(stem.size());
        auto name = m.name;
        for (int n = 2; taken.count(name) != 0; ++n)
            name = stem + " (" + std::to_string(n) + ")" + extension;
        taken.insert(name);
        m.name = name;
    }
}

OpenFile makeZip(const std::vector<ZipMember>& members, const std::filesystem::path& at, const std::atomic<bool>& stop,
                 std::string& error)
{
    // libzip renames a temporary of its own over `at`; `at` is never a final name but lies in the
    // server's private work folder (mkdtemp, 0700), and is unlinked as soon as it is open.
    int code = 0;
    // ZIP_EXCL makes the open fail if `at` already exists.
    zip_t* zip = zip_open(at.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (zip == nullptr)
    {
        zip_error_t e;
        zip_error_init_with_code(&e, code);
        error = zip_error_strerror(&e);
        zip_error_fini(&e);
        return {};
    }
    // libzip polls this while writing during zip_close; returning 1 once `stop` is raised makes it
    // give up.
    zip_register_cancel_callback_with_state(
        zip, [](zip_t*, void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }, nullptr,
        const_cast<std::atomic<bool>*>(&stop));
    for (const auto& m : members)
    {
        // A length of -1 reads each file to its end; the files are read during zip_close, not
        // here.
        zip_source_t* source = zip_source_file_create(m.path.c_str(), 0, -1, nullptr);
        const auto index = source == nullptr ? -1 : zip_file_add(zip, m.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0 || zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
        {
            // zip_file_add takes the source only when it succeeds, so the source is freed here
            // only when the add failed.
            if (source != nullptr && index < 0)
                zip_source_free(source);
            error = zip_strerror(zip);
            zip_discard(zip);
            return {};
        }
    }
    if (zip_close(zip) != 0)
    {
        // A raised `stop` explains a failed close better than libzip's own message.
        error = stop.load() ? "the server is stopping" : zip_strerror(zip);
        zip_discard(zip);
        std::error_code ec;
        std::filesystem::remove(at, ec);
        return {};
    }
    // The open descriptor keeps the zip's data after the name is removed, until the download
    // closes it.
    OpenFile file(open(at.c_str(), O_RDONLY | O_CLOEXEC));
    std::error_code ec;
    std::filesystem::remove(at, ec);
    if (file.get() < 0)
        error = "cannot open the zip it made";
    return file;
}

} // namespace quillon::serve
