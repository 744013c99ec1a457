// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Routes.h"

#include "tools/audiofile/OutputFormat.h"
#include "tools/audiofile/Paths.h"
#include "tools/quillon-level/serve/ByteRange.h"
#include "tools/quillon-level/serve/Json.h"
#include "tools/quillon-level/serve/Names.h"
#include "tools/quillon-level/serve/Page.h"
#include "tools/quillon-level/serve/Upload.h"
#include "tools/quillon-level/serve/ZipOutputs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

namespace quillon::serve
{
namespace
{
// The methods the server knows; any other gets 405.
bool knownMethod(const std::string& m)
{
    // refusal() answers any other method with 405 before routing, even a valid HTTP one such as
    // OPTIONS or PATCH.
    return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "DELETE";
}

// changes() decides which requests must carry a known Origin; reads() decides which may take the
// token from the query instead of a header.
bool changes(const std::string& m) { return m == "POST" || m == "PUT" || m == "DELETE"; }
bool reads(const std::string& m) { return m == "GET" || m == "HEAD"; }

// A header given exactly once: a second Host or Origin is a trick, not a browser.
std::optional<std::string> single(const Request& request, const char* name)
{
    // A request with two Host or Origin headers gets nullopt here, so it fails the check just as
    // one with none does.
    return request.headerCount(name) == 1 ? request.header(name) : std::nullopt;
}

Response json(int status, const juce::var& value)
{
    return Response::text(status, jsonText(value), "application/json");
}

std::vector<std::string> segments(const std::string& path)
{
    // Splits what follows the leading '/': "/api/files/f12/input" gives api, files, f12, input;
    // "/" gives one empty part, and "/api/" gives api and an empty part, so a trailing slash never
    // matches a shorter route.
    std::vector<std::string> parts;
    for (size_t at = 1; at <= path.size();)
    {
        const auto slash = std::min(path.find('/', at), path.size());
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// An id as the server makes them ("f12"): a few lower-case letters and digits.
bool isId(const std::string& part)
{
    // An empty part, an upper-case one, or one holding '.' or longer than 16 is never an id, so no
    // "*" slot in the route table matches it.
    return !part.empty() && part.size() <= 16
        && part.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

// A tab's key for its upload: what the page makes (a UUID), or nothing.
bool isUploadKey(const std::string& key)
{
    // upload() accepts an empty key before asking this, since it means the upload has none.
    return !key.empty() && key.size() <= 64
        && key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-")
        == std::string::npos;
}

// Digits alone, without sign or space, that fit in an int64.
std::optional<std::int64_t> byteCount(const std::optional<std::string>& text)
{
    // The limit of 18 digits keeps std::stoll from overflowing: 999999999999999999 is below the
    // int64 maximum of about 9.22e18. "+5", " 5", "5.0" and an empty value all give nullopt.
    if (!text || text->empty() || text->size() > 18 || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(*text);
}

// Whether an Accept-Encoding header takes gzip: named, and not with a weight of 0.
bool acceptsGzip(const std::optional<std::string>& header)
{
    if (!header)
        return false;
    // Lower-cased and stripped of spaces, then split on commas, and the first gzip item decides:
    // "deflate, gzip;q=0.5" gives 0.5 and true, "gzip;q=0" gives false, and "x-gzip" is skipped as
    // another name.
    auto text = audio::lowerCase(*header);
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    for (size_t at = 0; at < text.size();)
    {
        const auto comma = std::min(text.find(',', at), text.size());
        const auto item = text.substr(at, comma - at);
        at = comma + 1;
        if (item != "gzip" && item.rfind("gzip;", 0) != 0)
            continue;
        const auto weight = item.find(";q=");
        return weight == std::string::npos || std::strtod(item.c_str() + weight + 3, nullptr) > 0.0;
    }
    return false;
}

// A small JSON body (settings, episodes), read whole; larger than this is no settings form.
class JsonBody : public Body
{
public:
    explicit JsonBody(std::function<Response(const juce::var&)> reader) : use(std::move(reader)) {}

    void take(const char* data, std::size_t size) override
    {
        // Once the limit would be passed the flag stays set and later chunks are dropped, so the
        // body is never buffered whole. finish() then answers 413 rather than parse a cut text.
        if (static_cast<std::int64_t>(text.size() + size) > mostBytes)
            overflowed = true;
        else
            text.append(data, size);
    }
    Response finish() override
    {
        if (overflowed)
            return tooLarge();
        juce::var value;
        // An empty body is refused before the parser is asked, so a missing body never reads as a
        // value.
        if (text.empty()
            || juce::JSON::parse(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())), value).failed())
            return Response::error(400, "the request's body is not JSON");
        return use(value);
    }

    // The 64 KB limit is checked twice: against Content-Length in settings() and createEpisode()
    // before any byte is read, and in take() as a chunked body arrives.
    static constexpr std::int64_t mostBytes = 64 * 1024;
    static Response tooLarge() { return Response::error(413, "the request's body is larger than a settings form"); }

private:
    std::function<Response(const juce::var&)> use;
    std::string text;
    bool overflowed = false;
};

juce::var specsJson()
{
    juce::Array<juce::var> list;
    // One object per delivery spec, in the order level::deliverySpecs holds them, with kind
    // written as "rms" or "loudness".
    for (const auto& spec : level::deliverySpecs)
        list.add(object({ { "name", spec.name },
                          { "purpose", spec.purpose },
                          { "target", spec.target },
                          { "ceiling", spec.ceiling },
                          { "kind", spec.kind == level::TargetKind::rms ? "rms" : "loudness" } }));
    return list;
}

// The formats --format takes, after the page's own choice of none (as the leveller chooses).
juce::var formatsJson()
{
    juce::Array<juce::var> list;
    // The empty name comes first and means the leveller picks the format; readChoice accepts ""
    // for the same reason.
    list.add(object({ { "name", "" }, { "label", "default" } }));
    for (const auto& f : audio::outputFormatNames())
        list.add(object({ { "name", f.format }, { "label", f.label } }));
    return list;
}

// A bound from the form: null (the spec's own) or a number from `low` to 0.
bool readBound(const juce::var& json, const char* name, int low, std::optional<double>& bound, std::string& error)
{
    const auto& v = json.getProperty(name, {});
    // An absent property resets the bound, so the spec's own value applies.
    if (v.isVoid() || v.isUndefined())
    {
        bound.reset();
        return true;
    }
    const double x = static_cast<double>(v);
    // Only a finite number from low to 0 passes. If low were -40, then -23 and 0 would pass, while
    // 0.5, -41, a string "-23" and true would be refused.
    if (!(v.isDouble() || v.isInt() || v.isInt64()) || !std::isfinite(x) || x < low || x > 0)
    {
        error = std::string(name) + " takes a number from " + std::to_string(low) + " to 0 or null, not "
            + juce::JSON::toString(v, true).toStdString();
        return false;
    }
    bound = x;
    return true;
}
} // namespace

bool readChoice(const juce::var& json, level::DeliveryChoice& choice, std::string& error)
{
    if (json.getDynamicObject() == nullptr) // an array is an object to the parser too
    {
        error = "the settings are a JSON object: spec, target, ceiling, format and even_voices";
        return false;
    }
    const auto spec = json.getProperty("spec", {});
    // The name is lower-cased before the lookup, so the same spec is found whatever its case. A
    // spec that is not a string gives null and the error.
    const auto* found = spec.isString() ? level::findSpec(audio::lowerCase(spec.toString().toStdString())) : nullptr;
    if (found == nullptr)
    {
        error = "spec takes " + level::specNames() + ", not " + juce::JSON::toString(spec, true).toStdString();
        return false;
    }
    // Fields go into a local value, and choice is written only after every field has passed, so a
    // failed read leaves the caller's value as it was.
    level::DeliveryChoice read;
    read.spec = found;
    if (!readBound(json, "target", level::lowestTarget, read.target, error)
        || !readBound(json, "ceiling", level::lowestCeiling, read.ceiling, error))
        return false;
    const auto format = json.getProperty("format", "");
    read.format = audio::lowerCase(format.toString().toStdString());
    // An absent format defaults to "", the leveller's choice. The text is lower-cased before the
    // check, and a non-string such as 5 is refused even if its text would be a known format.
    if (!format.isString() || (!read.format.empty() && !audio::isOutputFormat(read.format)))
    {
        error = std::string("format takes \"\" (as the leveller chooses), ") + audio::outputFormats() + ", not "
            + juce::JSON::toString(format, true).toStdString();
        return false;
    }
    // Absent: on, the leveller's default.
    const auto even = json.getProperty("even_voices", true);
    if (!even.isBool())
    {
        error = "even_voices takes true or false, not " + juce::JSON::toString(even, true).toStdString();
        return false;
    }
    read.evenVoices = static_cast<bool>(even);
    choice = read;
    return true;
}

// start is moved into choice, the settings each new upload and episode takes until the page sends
// others.
Routes::Routes(const Authority& a, FileTable& t, Jobs& j, DiskBudget& b, const WorkFolder& f, Limits l,
               level::DeliveryChoice start, const std::atomic<bool>& s)
    : authority(a), table(t), jobs(j), budget(b), folder(f), limits(l), stopping(s), choice(std::move(start))
{}

Reply Routes::handle(const Request& request)
{
    // refusal() runs first, so no route ever sees a request that breaks one of its rules.
    if (auto refused = refusal(request))
        return std::move(*refused);
    return route(request);
}

// The rules before any route: the first one a request breaks answers it.
std::optional<Response> Routes::refusal(const Request& request) const
{
    // The head size is checked first and closes the connection. The Host check comes before
    // anything else, so a request naming another host learns only which hosts this one answers.
    if (request.headBytes() > HttpServer::mostHeadBytes)
        return Response::error(431, "the request's headers are larger than 16 KB").with("Connection", "close");
    const auto host = single(request, "Host");
    if (!host || !authority.knownHost(*host))
        return Response::text(421,
                              "This server answers only to 127.0.0.1:" + std::to_string(authority.port())
                                  + ", localhost:" + std::to_string(authority.port())
                                  + " and [::1]:" + std::to_string(authority.port()) + ".\n",
                              "text/plain; charset=utf-8");
    const auto& method = request.method();
    if (!knownMethod(method))
        return Response::error(405, "the server does not take " + method + " requests");
    if (changes(method))
    {
        const auto origin = single(request, "Origin");
        if (!origin || !authority.knownOrigin(*origin))
            return Response::error(403, "changes come only from the page itself");
    }
    // Only /api/ paths need the token; the page's own files are served without it.
    if (request.path().rfind("/api/", 0) == 0)
    {
        auto token = single(request, "X-Quillon-Token");
        // Audio elements and download links cannot set a header: a read may carry the token in the query.
        if (!token && reads(method))
            token = request.query("token");
        if (!token || !authority.tokenMatches(*token))
            return Response::error(401, "the page's key is missing or wrong: open the address the server printed");
    }
    return std::nullopt;
}

Reply Routes::route(const Request& request)
{
    const auto parts = segments(request.path());
    // id is the third part, "f12" in "/api/files/f12/output". bytes reads parts[3] and is bound
    // only to four-part routes, so that index is in range whenever it is called.
    const auto id = parts.size() > 2 ? parts[2] : std::string();
    const auto bytes = [&] { return Reply(fileBytes(request, id, parts[3])); };
    const struct
    {
        std::vector<const char*> pattern; // "*": an id
        const char* method;
        std::function<Reply()> answer;
    } routes[] = {
        { { "api", "state" }, "GET", [&] { return Reply(state()); } },
        { { "api", "uploads" }, "PUT", [&] { return upload(request); } },
        { { "api", "settings" }, "PUT", [&] { return settings(request); } },
        { { "api", "episodes" }, "POST", [&] { return createEpisode(request); } },
        { { "api", "episodes", "*", "start" }, "POST", [&] { return Reply(startEpisode(id)); } },
        { { "api", "files", "*" }, "DELETE", [&] { return Reply(remove(id)); } },
        { { "api", "files", "*", "input" }, "GET", bytes },
        { { "api", "files", "*", "output" }, "GET", bytes },
        { { "api", "files", "*", "curves" }, "GET", bytes },
        { { "api", "download.zip" }, "GET", [&] { return Reply(zip(request)); } },
    };
    const auto& method = request.method();
    // A HEAD is served by the GET route, so the page files, file bytes, state and zip answer it
    // too.
    const auto allowed = [&](const std::string& m) { return m == method || (m == "GET" && method == "HEAD"); };
    const auto notAllowed = [](const char* m)
    { return Reply(Response::error(405, "this address takes " + std::string(m) + " only").with("Allow", m)); };
    // Any path not under api goes to the compiled page files, and only GET and HEAD reach them.
    if (parts.empty() || parts[0] != "api")
        return allowed("GET") ? Reply(page(request)) : notAllowed("GET");
    // The first pattern of the same length whose literal parts match and whose "*" parts are ids
    // decides. A wrong method on it gets 405 with Allow naming the one it takes, and no later
    // pattern is tried.
    for (const auto& r : routes)
    {
        if (r.pattern.size() != parts.size())
            continue;
        bool match = true;
        for (size_t i = 0; i < parts.size() && match; ++i)
            match = std::string(r.pattern[i]) == "*" ? isId(parts[i]) : parts[i] == r.pattern[i];
        if (match)
            return allowed(r.method) ? r.answer() : notAllowed(r.method);
    }
    return Response::error(404, "there is nothing at this address");
}

level::DeliveryChoice Routes::currentChoice()
{
    // Callers get a copy taken under the lock, so a settings PUT on another thread never tears the
    // value an upload or episode takes.
    const std::lock_guard<std::mutex> guard(choiceLock);
    return choice;
}

Response Routes::state()
{
    const auto current = currentChoice();
    return json(200,
                object({ { "files", table.json() },
                         { "specs", specsJson() },
                         { "formats", formatsJson() },
                         { "version", QUILLON_VERSION },
                         { "settings", choiceJson(current) } }));
}

Reply Routes::settings(const Request& request)
{
    // A Content-Length over 64 KB is refused before the body is read. A chunked body has no length
    // and is caught by JsonBody as it arrives.
    if (const auto length = byteCount(request.header("Content-Length")); length && *length > JsonBody::mostBytes)
        return JsonBody::tooLarge();
    return std::unique_ptr<Body>(new JsonBody(
        [this](const juce::var& value)
        {
            level::DeliveryChoice read;
            std::string error;
            if (!readChoice(value, read, error))
                return Response::error(400, error);
            // The choice is replaced only once the whole form reads, and under the same lock
            // currentChoice takes.
            const std::lock_guard<std::mutex> guard(choiceLock);
            choice = read;
            return json(200, choiceJson(choice));
        }));
}

// An episode's row, for its mix, made before its tracks are uploaded; its settings are those
// of this moment, as an upload's are.
Reply Routes::createEpisode(const Request& request)
{
    // While the server stops, no new rows are made.
    if (stopping.load())
        return Response::error(503, "the server is stopping");
    if (const auto length = byteCount(request.header("Content-Length")); length && *length > JsonBody::mostBytes)
        return JsonBody::tooLarge();
    return std::unique_ptr<Body>(new JsonBody(
        [this](const juce::var& value)
        {
            const auto given = value.getProperty("name", {});
            // A non-string name, or one displayName rejects, gives 400.
            const auto name = given.isString() ? displayName(given.toString().toStdString()) : std::nullopt;
            if (!name)
                return Response::error(400, "an episode's name is UTF-8 text of at most 255 bytes");
            const auto chosen = currentChoice();
            const auto curves = folder.curves();
            // The mix names its own id as its episode, so tracks added later can name it. It gets
            // a curves path but no input and no output: its output is named when the episode
            // starts.
            const auto mix = table.add(
                [&](FileEntry& e)
                {
                    e.name = *name;
                    e.episode = e.id;
                    e.mix = true;
                    e.choice = chosen;
                    e.curves = curves / (e.id + ".json");
                });
            return json(201, table.json(*mix));
        }));
}

// The mix takes its first track's format, as on the command line, so its output is named now.
Response Routes::startEpisode(const std::string& id)
{
    if (stopping.load())
        return Response::error(503, "the server is stopping");
    const auto outputs = folder.outputs();
    FileTable::Refusal refusal;
    // The table calls back with the mix and its first track, and fills refusal when it will not
    // start the episode.
    const auto episode = table.startEpisode(
        id,
        [&](FileEntry& mix, const FileEntry& first)
        {
            // The settings are the ones the mix took when it was created, not the current ones;
            // the extension follows from them and the first track's input.
            auto request = jobs.settingsFor(mix.choice).output;
            request.audioOnly = true; // a mix is audio alone, whatever its first track holds
            const auto extension = audio::outputExtension(first.input, request);
            mix.output = outputs / (mix.id + extension);
            mix.outputName = mix.name + extension;
        },
        refusal);
    if (!episode)
        return Response::error(refusal.status, refusal.words);
    // 202: the levelling goes on after the answer.
    jobs.level(*episode);
    return json(202, table.json(*episode->mix));
}

Reply Routes::upload(const Request& request)
{
    if (stopping.load())
        return Response::error(503, "the server is stopping");
    // A missing name query reads as "", which displayName turns into "upload".
    const auto name = displayName(request.query("name").value_or(""));
    if (!name)
        return Response::error(400, "the file's name is not UTF-8 text of at most 255 bytes");
    const auto key = request.query("upload").value_or("");
    if (!key.empty() && !isUploadKey(key))
        return Response::error(400, "the upload's key is letters, digits and dashes, at most 64");
    // The Content-Length is checked now; a chunked body, as it arrives.
    const auto length = byteCount(request.header("Content-Length"));
    // Content-Length comes first; with none, the page's size query is used only to refuse early
    // and as the row's size. With no Content-Length, size=3000000000 and a limit of 2e9, the
    // answer is 413 before any byte is read.
    const auto announced = length ? length : byteCount(request.query("size"));
    if (announced && *announced > limits.uploadBytes)
        return Response::error(413, Upload::tooLarge(limits.uploadBytes));
    // The disk claim grows now only when the length is known. With none it starts empty and goes
    // to Upload along with a length of -1.
    auto claim = std::make_unique<DiskBudget::Claim>(budget);
    if (length && !claim->grow(*length))
        return Response::error(507,
                               "there is no room for the file: the disk is too full, or the uploads and "
                               "outputs have reached --max-disk-gb");
    const auto chosen = currentChoice();
    const auto outputs = folder.outputs(), curves = folder.curves(), uploads = folder.uploads();
    const auto settings = jobs.settingsFor(chosen);
    // Stored paths use the server's id, never the user's name: upload f3 is kept in uploads as f3
    // plus the name's lower-cased extension, while the name is kept for display and the download
    // name.
    const auto fill = [&](FileEntry& e)
    {
        e.name = *name;
        e.uploadKey = key;
        e.size = announced.value_or(0);
        e.choice = chosen;
        e.input = uploads / (e.id + mediaExtension(e.name));
        if (e.episode) // a track: levelled in its episode's mix alone
            return;
        const auto extension = audio::outputExtension(e.input, settings.output);
        e.output = outputs / (e.id + extension);
        e.curves = curves / (e.id + ".json");
        e.outputName = outputName(e.name, extension);
    };
    std::shared_ptr<FileEntry> entry;
    if (const auto episode = request.query("episode"))
    {
        FileTable::Refusal refusal;
        // Only the exact value "1" marks a track as music.
        const bool music = request.query("music").value_or("") == "1";
        // The table may refuse the track, giving its own status and words.
        entry = table.addTrack(
            *episode,
            [&](FileEntry& e)
            {
                e.music = music;
                fill(e);
            },
            refusal);
        if (entry == nullptr)
            return Response::error(refusal.status, refusal.words);
    }
    else
        entry = table.add(fill);
    // O_EXCL refuses a path that already exists, so an upload never writes over another file; mode
    // 0600 limits it to the server's user.
    OpenFile file(open(entry->input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0)
    {
        const auto words = "cannot store the file: " + audio::systemError(errno);
        // The row stays in the table marked failed, so the page can show why.
        table.set(*entry, FileState::failed, words);
        return Response::error(500, words);
    }
    // The open file and the claim move into the Upload body, which takes the bytes as they arrive.
    return std::unique_ptr<Body>(
        new Upload(table, jobs, entry, std::move(file), std::move(claim), length.value_or(-1), limits.uploadBytes));
}

// A file goes with its files. An episode goes with its tracks; a track that goes while its
// episode levels cancels the episode, whose mix would not be the one asked for.
Response Routes::remove(const std::string& id)
{
    // The row leaves the table before its files are deleted, so no other request finds it while
    // they go.
    const auto entry = table.remove(id);
    if (entry == nullptr)
        return Response::error(404, "there is no such file");
    // Removing a mix takes its tracks with it; removing a track cancels its episode's mix, if that
    // still exists.
    auto gone = entry->mix ? table.removeTracks(id) : std::vector<std::shared_ptr<FileEntry>> {};
    gone.push_back(entry);
    if (entry->isTrack())
        if (const auto mix = table.find(*entry->episode); mix != nullptr)
            table.cancelled(*mix, "cancelled: its track " + entry->name + " was removed");
    std::error_code ec;
    // Errors from std::filesystem::remove go into ec and are ignored, so one missing file does not
    // stop the rest. Each row's counted bytes go back to the budget.
    for (const auto& row : gone)
    {
        for (const auto& path : row->files())
            if (!path.empty())
                std::filesystem::remove(path, ec);
        budget.drop(table.countedBytes(*row));
    }
    Response r;
    r.status = 204;
    return r;
}

Response Routes::fileBytes(const Request& request, const std::string& id, const std::string& which)
{
    const auto entry = table.find(id);
    if (entry == nullptr)
        return Response::error(404, "there is no such file");
    const auto state = table.stateOf(*entry);
    const bool input = which == "input";
    // A mix's "before" would be a sum no one heard; each track's own is on its row.
    if (entry->mix && input)
        return Response::error(404, "a mix has no input of its own: each track's is on its row");
    if (entry->isTrack() && !input)
        return Response::error(404, "a track has no output of its own: it is in its episode's mix");
    // An input is served in any state but uploading; an output or curves only once done.
    if (input ? state == FileState::uploading : state != FileState::done)
        return Response::error(409, input ? "the file is still uploading" : "the file is not levelled yet");
    // An hour's curves are a megabyte as JSON, a quarter of that gzipped, which every browser takes.
    const bool packed = which == "curves" && acceptsGzip(request.header("Accept-Encoding"));
    // The path comes only from the row's own fields, never from the request.
    const auto path = input ? entry->input
        : which == "output" ? entry->output
        : packed            ? entry->packedCurves()
                            : entry->curves;
    OpenFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat s;
    if (file.get() < 0 || fstat(file.get(), &s) != 0)
        return Response::error(404, "the file is gone");
    const std::string name = input ? entry->name : entry->outputName;
    // Curves are always sent whole: Range is ignored for them and no Accept-Ranges is sent. Vary
    // tells caches that their body depends on Accept-Encoding.
    const auto range = byteRange(which == "curves" ? std::nullopt : request.header("Range"), s.st_size);
    Response r;
    r.headers.emplace_back("Content-Type", which == "curves" ? "application/json" : contentType(name));
    if (which != "curves")
        r.headers.emplace_back("Accept-Ranges", "bytes");
    else
        r.headers.emplace_back("Vary", "Accept-Encoding");
    if (packed)
        r.headers.emplace_back("Content-Encoding", "gzip");
    if (request.query("download").value_or("") == "1")
        r.headers.emplace_back("Content-Disposition", attachmentHeader(name));
    if (!range.satisfiable)
    {
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(s.st_size));
        return r;
    }
    if (range.partial)
    {
        // For first 100 and length 50 of a 1000-byte file, the header is "bytes 100-149/1000".
        r.status = 206;
        r.headers.emplace_back("Content-Range",
                               "bytes " + std::to_string(range.first) + "-"
                                   + std::to_string(range.first + range.length - 1) + "/" + std::to_string(s.st_size));
    }
    // The open file moves into the response, which sends length bytes from offset.
    r.file = std::move(file);
    r.offset = range.first;
    r.length = range.length;
    return r;
}

// A HEAD gets the headers a GET would, but its length: only making the zip would tell it.
Response Routes::zip(const Request& request)
{
    std::vector<ZipMember> members;
    std::int64_t bytes = 0;
    // Tracks are skipped because their sound is in their episode's mix, a row of its own. bytes
    // sums the outputs for the disk claim.
    for (const auto& entry : table.all())
        if (table.stateOf(*entry) == FileState::done && !entry->isTrack())
        {
            members.push_back({ entry->outputName, entry->output });
            bytes += table.outputSizeOf(*entry);
        }
    if (members.empty())
        return Response::error(409, "no file is levelled yet");
    Response r;
    r.headers.emplace_back("Content-Type", "application/zip");
    r.headers.emplace_back("Content-Disposition", attachmentHeader("quillon-levelled.zip"));
    // HEAD answers before any zip is made or any disk is claimed.
    if (request.method() == "HEAD")
    {
        r.lengthUnknown = true;
        return r;
    }
    nameApart(members);
    // Each member adds its headers and name twice, ZIP64 fields included.
    DiskBudget::Claim claim(budget);
    // With three members that total 600 MB, the claim is 600 MB plus 3 KB plus 1 KB.
    if (!claim.grow(bytes + static_cast<std::int64_t>(members.size()) * 1024 + 1024))
        return Response::error(507, "there is no room on the disk for the zip");
    std::string error;
    // ++zips gives each zip made during the run its own name in the work folder: download-1.zip,
    // download-2.zip and so on. makeZip is also given stopping.
    auto file = makeZip(members, folder.root() / ("download-" + std::to_string(++zips) + ".zip"), stopping, error);
    struct stat s;
    // error is filled by makeZip when the file cannot be made.
    if (file.get() < 0 || fstat(file.get(), &s) != 0)
        return Response::error(500, "cannot make the zip: " + error);
    r.file = std::move(file);
    r.length = s.st_size;
    return r;
}

Response Routes::page(const Request& request) const
{
    const auto* f = findPageFile(request.path());
    if (f == nullptr)
        return Response::error(404, "there is nothing at this address");
    // The bytes are copied into the response, and the content type follows the path's extension.
    return Response::text(200, std::string(reinterpret_cast<const char*>(f->bytes), f->size), contentType(f->path));
}

} // namespace quillon::serve
