// SPDX-License-Identifier: MIT
#include "fake_os.h"

#include <algorithm>

#include "imgstrip.h"
#include "io/console.h"

namespace fake {
namespace {

// The one shared fake world that every seam call below reads and records into; reset replaces it
// whole.
World g_world;

// The state of one handle; a closed handle keeps its entry, so handle numbers stay valid indices.
struct Open {
    std::string path;
    std::int64_t position = 0;
    bool open = false;
};
// Entries are only ever appended, never reused, until reset clears the list.
std::vector<Open> g_handles;

// The handle standard_output() gives; file handles are indices of g_handles.
constexpr os::Handle console_handle = -2;

// Counts the call and tells whether it is to fail, and with what.
io::Code fault_for(Call call)
{
    // Records a seam call made while io still holds a pending code, which tests check never
    // happens.
    if (io::pending() != 0) g_world.called_while_pending = true;
    if (g_world.before_call) g_world.before_call(call);
    g_world.calls.push_back(call);
    // n is the 1-based index of this call. With at 3, only the third call fails, or the third and
    // every later one when persist is set; at 0 disables faults.
    const int n = static_cast<int>(g_world.calls.size());
    const Fault& fault = g_world.fault;
    if (fault.at == 0 || n < fault.at || (n > fault.at && !fault.persist)) return 0;
    // A fault code of 0 means the usual code for this kind of call.
    return fault.code != 0 ? fault.code : usual_code(call);
}

Open* handle_of(os::Handle handle)
{
    // Negative handles, including the console's -2, out-of-range ones and closed ones all give
    // null, which callers turn into code 6.
    if (handle < 0 || static_cast<std::size_t>(handle) >= g_handles.size()) return nullptr;
    Open& open = g_handles[static_cast<std::size_t>(handle)];
    return open.open ? &open : nullptr;
}

// How many bytes the read or write just counted may move at most.
std::size_t limit_now()
{
    // short_at is compared with the count just recorded, so only that one transfer is shortened,
    // and never beyond transfer_limit.
    const bool short_now = static_cast<int>(g_world.calls.size()) == g_world.short_at;
    return short_now ? std::min(g_world.short_limit, g_world.transfer_limit) : g_world.transfer_limit;
}

bool is_held(const std::string& path)
{
    // A path counts as held while any still-open handle names it.
    return std::any_of(g_handles.begin(), g_handles.end(),
                       [&](const Open& open) { return open.open && open.path == path; });
}

}  // namespace

const char* name_of(Call call)
{
    switch (call) {
    case Call::open: return "open";
    case Call::size: return "size";
    case Call::read: return "read";
    case Call::write: return "write";
    case Call::close: return "close";
    case Call::console_write: return "console_write";
    }
    return "?";
}

io::Code usual_code(Call call)
{
    switch (call) {
    case Call::open: return 2;            // not found
    case Call::size: return 132;          // seek on a device
    case Call::read: return 161;          // read fault
    case Call::write: return 112;         // disk full
    case Call::close: return 162;         // general failure
    case Call::console_write: return 232; // pipe closing
    }
    return 162;
}

World& world() { return g_world; }

void reset()
{
    // Also discards any pending io code, so each test starts with none.
    g_world = World{};
    g_handles.clear();
    (void)io::take_code();
}

int run(const std::vector<std::string>& args)
{
    // The run keeps views of its arguments, as of a process's own; the files
    // keep pointing at their names after it ends.
    static std::vector<std::string> storage;
    static std::vector<char*> views;
    storage = args;
    views.clear();
    for (std::string& arg : storage) views.push_back(arg.data());
    // os::exit throws Exit, which ends the run here with its status.
    try {
        imgstrip::run(views);
    } catch (const Exit& exit) {
        return exit.status;
    }
}

std::vector<unsigned char> bytes(std::initializer_list<int> values)
{
    std::vector<unsigned char> out;
    // Each value keeps only its low byte, e.g. 256 gives 0 and -1 gives 255.
    for (const int v : values) out.push_back(static_cast<unsigned char>(v));
    return out;
}

File& put_file(const std::string& path, std::vector<unsigned char> data)
{
    // operator[] keeps an existing entry's other fields, and returning it lets a test set them.
    File& file = g_world.files[path];
    file.data = std::move(data);
    return file;
}

}  // namespace fake

namespace os {

using fake::Call;
using fake::g_world;
using io::Code;

std::span<char* const> start(int argc, char** argv)
{
    // Skips the program's name in argv[0]; argc 0 gives an empty span.
    return argc > 0 ? std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)) : std::span<char* const>();
}

Handle standard_output() { return fake::console_handle; }

Code open(const char* name, Disposition how, Handle& handle)
{
    const std::string path = name;
    // The fault check comes first, so the call is counted even for a missing path or a directory.
    if (const Code code = fake::fault_for(Call::open)) return code;
    if (std::find(g_world.directories.begin(), g_world.directories.end(), path) != g_world.directories.end())
        return 5;
    auto found = g_world.files.find(path);
    // A second opening of a path that is already held fails with 5.
    if (found != g_world.files.end() && (found->second.held_elsewhere || fake::is_held(path))) return 5;
    if (how == Disposition::open_existing) {
        if (found == g_world.files.end()) return 2;
    } else if (found == g_world.files.end()) {
        // Creating a missing file adds it empty; an existing one is truncated below.
        g_world.files[path];
    } else {
        found->second.data.clear();
    }
    handle = static_cast<Handle>(fake::g_handles.size());
    fake::g_handles.push_back({path, 0, true});
    return 0;
}

Code size(Handle handle, std::int64_t& size)
{
    if (const Code code = fake::fault_for(Call::size)) return code;
    const fake::Open* open = fake::handle_of(handle);
    if (open == nullptr) return 6;
    const fake::File& file = g_world.files[open->path];
    // size_bias lets the reported size differ from the data, e.g. 4 bytes with bias -2 reports 2.
    size = static_cast<std::int64_t>(file.data.size()) + file.size_bias;
    return 0;
}

Code read(Handle handle, unsigned char* data, std::size_t count, std::size_t& done)
{
    // Cleared before the fault check, so a failing call reports no bytes moved.
    done = 0;
    if (const Code code = fake::fault_for(Call::read)) return code;
    fake::Open* open = fake::handle_of(handle);
    if (open == nullptr) return 6;
    const std::vector<unsigned char>& bytes = g_world.files[open->path].data;
    const auto at = static_cast<std::size_t>(open->position);
    // With 10 bytes, position 8 and count 4, done is 2; at or past the end done stays 0 with code
    // 0.
    if (at < bytes.size()) done = std::min({count, bytes.size() - at, fake::limit_now()});
    // Clamping the start keeps the iterator in range when the position lies past the data.
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size())), done, data);
    open->position += static_cast<std::int64_t>(done);
    return 0;
}

Code write(Handle handle, const unsigned char* data, std::size_t count, std::size_t& done)
{
    done = 0;
    // Console output is counted as its own kind of call and only appended to the console text.
    if (handle == fake::console_handle) {
        if (const Code code = fake::fault_for(Call::console_write)) return code;
        done = std::min(count, fake::limit_now());
        g_world.console.append(reinterpret_cast<const char*>(data), done);
        return 0;
    }
    if (const Code code = fake::fault_for(Call::write)) return code;
    fake::Open* open = fake::handle_of(handle);
    if (open == nullptr) return 6;
    fake::File& file = g_world.files[open->path];
    // Counted even when done is 0, as when transfer_limit is 0.
    ++file.writes;
    done = std::min(count, fake::limit_now());
    const auto at = static_cast<std::size_t>(open->position);
    // Grows the file to cover the range written, zero-filling any gap before the position.
    if (file.data.size() < at + done) file.data.resize(at + done);
    std::copy_n(data, done, file.data.begin() + static_cast<std::ptrdiff_t>(at));
    open->position += static_cast<std::int64_t>(done);
    return 0;
}

Code close(Handle handle)
{
    if (const Code code = fake::fault_for(Call::close)) return code;
    fake::Open* open = fake::handle_of(handle);
    if (open == nullptr) return 6;
    // A character device stays open after close, so its handle stays usable and its path stays
    // held.
    if (!g_world.files[open->path].character_device) open->open = false;
    return 0;
}

void exit(int status)
{
    // The process end releases every handle.
    for (fake::Open& open : fake::g_handles) open.open = false;
    // Caught by fake::run, which returns the status.
    throw fake::Exit{status};
}

}  // namespace os
