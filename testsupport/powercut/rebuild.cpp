/*
 * Rebuilds what a power cut would leave of a watched folder, from a copy taken before the run and
 * the journal the preloaded layer wrote during it. rebuild reads the journal and feeds each whole
 * record, in order, to a Model: a graph of nodes found by device and inode. In that graph, base
 * records load files and names from the copy, sync records fix a file's bytes or a folder's names,
 * and writes and truncations made since a file's last sync wait as pending changes. A seeded
 * rebuild then keeps, drops or tears those pending changes by sector, an unseeded one ignores
 * them, and the tree reachable from the root is written out. copy_tree takes the copy, describe
 * formats records for a dump, and the shim helpers start programs with the layer preloaded.
 */
#include "rebuild.h"

#include "child_process.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace powercut {

namespace {

using Key = std::pair<std::uint64_t, std::uint64_t>;

// A change made after the node's last sync, kept only by a seeded rebuild.
struct Pending {
    // false marks a truncation, whose new size is kept in offset.
    bool is_write;
    std::uint64_t offset;  // write: where; size: the new size
    // The bytes written; empty for a truncation.
    std::string data;
};

// One node for each inode as the model knows it, referred to by its index in nodes_.
struct Node {
    bool dir = false;
    std::string data;                      // durable contents (files)
    // Maps each name to an index in nodes_. Only base and sync_dir records change it.
    std::map<std::string, int> entries;    // durable names (folders)
    // Kept in journal order, and cleared by the node's next sync_file record.
    std::vector<Pending> pending;
};

// Returns false if the file cannot be opened or a read error occurs.
bool read_file(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

// Replaces any existing file; returns false if opening or writing failed.
bool write_file(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// Replays journal records into nodes. by_key_ maps each inode key to the node that key currently
// means, and root_ is the watched folder.
class Model {
public:
    explicit Model(std::string base) : base_(std::move(base)) {}

    // Each case reads its fields in record order, then checks failed() once. A short or malformed
    // record breaks out to the error at the end, as does a type the switch does not list.
    bool apply(const RawRecord& raw, std::string& error)
    {
        RecordReader r(raw.bytes.data(), raw.bytes.size());
        switch (r.type()) {
        case RecordType::base: {
            const std::uint8_t kind = r.u8();
            const Key k = key(r);
            const std::string path(r.bytes());
            if (r.failed()) break;
            const int id = fresh(k, kind == kKindDir);
            // An empty path names the watched folder itself; it must be a folder, and it becomes
            // the root.
            if (path.empty()) {
                if (!nodes_[id].dir) return fail(error, raw, "the watched directory is not a folder");
                root_ = id;
                return true;
            }
            // A file's durable bytes start as those in the copy taken before the run.
            if (!nodes_[id].dir && !read_file(base_ + "/" + path, nodes_[id].data))
                return fail(error, raw, "the copy taken before the run has no file " + path);
            const auto slash = path.rfind('/');
            // The parent is found through names already placed, so the root and each folder must
            // come before its contents. For example, "sync/i.dat" needs the root's "sync" entry;
            // without it, resolve gives -1 and the record fails.
            const int parent = resolve(slash == std::string::npos ? "" : path.substr(0, slash));
            if (parent < 0) return fail(error, raw, "no folder for " + path);
            nodes_[parent].entries[path.substr(slash == std::string::npos ? 0 : slash + 1)] = id;
            return true;
        }
        case RecordType::create:
        case RecordType::make_dir: {
            const Key k = key(r);
            (void)r.bytes();
            if (r.failed()) break;
            // The new node gets no name: names become durable only through a later sync_dir of its
            // folder. The key now points at this node, even if the inode number was seen before.
            fresh(k, r.type() == RecordType::make_dir);
            return true;
        }
        case RecordType::write: {
            const Key k = key(r);
            const std::uint64_t off = r.u64();
            const std::string_view data = r.bytes();
            if (r.failed()) break;
            // node() makes an empty file node for an inode never seen, so a write to it is still
            // held as pending.
            node(k, false).pending.push_back(Pending{true, off, std::string(data)});
            return true;
        }
        case RecordType::truncate: {
            const Key k = key(r);
            const std::uint64_t size = r.u64();
            if (r.failed()) break;
            node(k, false).pending.push_back(Pending{false, size, {}});
            return true;
        }
        case RecordType::sync_file: {
            const Key k = key(r);
            const std::uint64_t size = r.u64();
            const std::uint64_t low = r.u64();
            const std::uint32_t n = r.u32();
            // The size cap bounds the resize below.
            if (r.failed() || size > kMaxRecord * 64ull) break;
            Node& f = node(k, false);
            // Bytes past a cut read as zeros if the file grows again. For example, with 1000
            // durable bytes, low 0, size 510 and one 10-byte extent at 500, the result is 500
            // zeros followed by those 10 bytes.
            if (low != kNoTruncate && low < f.data.size()) f.data.resize(low);
            f.data.resize(size);
            for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
                const std::uint64_t off = r.u64();
                const std::string_view bytes = r.bytes();
                // Extents starting at or past size are skipped; the others are clipped to size.
                if (off >= size) continue;
                f.data.replace(off, std::min<std::uint64_t>(bytes.size(), size - off), bytes.data(),
                               std::min<std::uint64_t>(bytes.size(), size - off));
            }
            if (r.failed()) break;
            // The sync made every earlier change durable, so a seeded rebuild has nothing left to
            // choose for this node.
            f.pending.clear();
            return true;
        }
        case RecordType::sync_dir: {
            const Key k = key(r);
            (void)r.bytes();
            const std::uint32_t n = r.u32();
            if (r.failed()) break;
            // The record lists the folder's whole contents at the sync, so it replaces the old
            // names; a name missing from it was removed or renamed away.
            std::map<std::string, int> entries;
            for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
                const std::string name(r.bytes());
                const std::uint8_t kind = r.u8();
                const Key ek = key(r);
                // node_id reuses the known node when the kind matches; otherwise it starts an
                // empty one.
                if (!r.failed()) entries[name] = node_id(ek, kind == kKindDir);
            }
            if (r.failed()) break;
            node(k, true).entries = std::move(entries);
            return true;
        }
        case RecordType::rename: {
            (void)r.bytes();
            (void)r.bytes();
            (void)r.u32();
            // Names are left alone until a sync_dir. Only the replaced inode matters here: if its
            // last name went, its key is forgotten, so a reused inode number maps to a new node
            // while folders naming the old node keep it.
            const Key replaced = key(r);
            const bool last = r.u8() != 0;
            if (r.failed()) break;
            if (last) by_key_.erase(replaced);
            return true;
        }
        case RecordType::unlink: {
            (void)r.bytes();
            const Key k = key(r);
            const bool last = r.u8() != 0;
            if (r.failed()) break;
            if (last) by_key_.erase(k);
            return true;
        }
        // Neither record changes the model.
        case RecordType::link:
        case RecordType::untracked:
            return true;
        }
        return fail(error, raw, "a record of unknown type or with bad fields");
    }

    // Keeps, drops or tears what was written after each file's last sync.
    void unsynced(std::uint64_t seed, RebuildReport& report)
    {
        std::mt19937_64 rng(seed);
        std::set<int> seen;
        walk(root_, seen, [&](Node& f) {
            for (const Pending& p : f.pending) {
                if (!p.is_write) {
                    if (rng() & 1) f.data.resize(p.offset);
                    continue;
                }
                const unsigned choice = static_cast<unsigned>(rng() % 3);
                if (choice == 1) {
                    ++report.writes_dropped;
                    continue;
                }
                choice == 0 ? ++report.writes_kept : ++report.writes_torn;
                const std::uint64_t end = p.offset + p.data.size();
                for (std::uint64_t at = p.offset; at < end;) {
                    // A piece ends at the next multiple of kSector or at the write's end, so no
                    // piece crosses a sector boundary.
                    const std::uint64_t piece_end = std::min(end, (at / kSector + 1) * kSector);
                    if (choice == 0 || (rng() & 1)) {
                        // The file grows with zeros first so replace has room; any gap before the
                        // piece reads as zeros.
                        if (f.data.size() < piece_end) f.data.resize(piece_end);
                        f.data.replace(at, piece_end - at, p.data, at - p.offset, piece_end - at);
                    }
                    at = piece_end;
                }
            }
        });
    }

    bool write_out(const std::string& out, RebuildReport& report, std::string& error)
    {
        // root_ is only set by a base record with an empty path.
        if (root_ < 0) {
            error = "the journal does not start with the watched directory";
            return false;
        }
        std::set<int> seen;
        return emit(root_, out, seen, report, error);
    }

private:
    // Reads the device, then the inode: the order describe prints them as dev:inode.
    static Key key(RecordReader& r)
    {
        const std::uint64_t dev = r.u64();
        return {dev, r.u64()};
    }

    static bool fail(std::string& error, const RawRecord& raw, const std::string& what)
    {
        error = "journal record at byte " + std::to_string(raw.offset) + ": " + what;
        return false;
    }

    // The key is rebound to the new node. Earlier nodes keep their indexes, so folder entries that
    // name them still work.
    int fresh(const Key& k, bool dir)
    {
        nodes_.emplace_back();
        nodes_.back().dir = dir;
        const int id = static_cast<int>(nodes_.size() - 1);
        by_key_[k] = id;
        return id;
    }

    // The node an inode is now; a new empty one when the layer never saw it
    // made (or saw it made as the other kind).
    int node_id(const Key& k, bool dir)
    {
        auto it = by_key_.find(k);
        // A kind mismatch means the inode number now belongs to something else, so a new node is
        // made.
        if (it != by_key_.end() && nodes_[it->second].dir == dir) return it->second;
        return fresh(k, dir);
    }
    Node& node(const Key& k, bool dir) { return nodes_[node_id(k, dir)]; }

    // Walks the path one component at a time through durable names, starting at the root. Returns
    // -1 if a component is missing or the root is not yet known; an empty path gives the root.
    int resolve(const std::string& path)
    {
        int at = root_;
        std::size_t i = 0;
        while (at >= 0 && i < path.size()) {
            std::size_t j = path.find('/', i);
            if (j == std::string::npos) j = path.size();
            auto it = nodes_[at].entries.find(path.substr(i, j - i));
            at = it == nodes_[at].entries.end() ? -1 : it->second;
            i = j + 1;
        }
        return at;
    }

    template <class F>
    void walk(int id, std::set<int>& seen, F&& f)
    {
        // A node reached by two names is visited once, so its pending changes are never applied
        // twice.
        if (!seen.insert(id).second) return;
        if (!nodes_[id].dir) {
            f(nodes_[id]);
            return;
        }
        for (const auto& [name, child] : nodes_[id].entries) walk(child, seen, f);
    }

    // A file is written at every name it has, while a folder is created only at the first path it
    // is reached by. Counts go into report.
    bool emit(int id, const std::string& path, std::set<int>& seen, RebuildReport& report, std::string& error)
    {
        const Node& n = nodes_[id];
        if (!n.dir) {
            ++report.files;
            if (!write_file(path, n.data)) {
                error = "cannot write " + path;
                return false;
            }
            return true;
        }
        if (!seen.insert(id).second) return true;  // a folder reached twice
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec) {
            error = "cannot make " + path + ": " + ec.message();
            return false;
        }
        ++report.dirs;
        for (const auto& [name, child] : n.entries) {
            if (!emit(child, path + "/" + name, seen, report, error)) return false;
        }
        return true;
    }

    std::string base_;
    std::vector<Node> nodes_;
    std::map<Key, int> by_key_;
    int root_ = -1;
};

}  // namespace

// Refuses a target that already exists. Only folders and regular files are copied, and symlinks
// are skipped; the first error stops the copy and is reported.
bool copy_tree(const std::string& from, const std::string& to, std::string& error)
{
    std::error_code ec;
    if (fs::exists(to, ec)) {
        error = to + " already exists";
        return false;
    }
    fs::create_directories(to, ec);
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), from, ec);
        if (ec) break;
        if (it->is_symlink(ec)) continue;
        if (it->is_directory(ec)) {
            fs::create_directories(fs::path(to) / rel, ec);
        } else if (it->is_regular_file(ec)) {
            fs::copy_file(it->path(), fs::path(to) / rel, ec);
        }
        if (ec) break;
    }
    if (ec) {
        error = "cannot copy " + from + " to " + to + ": " + ec.message();
        return false;
    }
    return true;
}

bool read_journal(const std::string& path, JournalContents& out, std::string& error)
{
    std::string data;
    if (!read_file(path, data)) {
        error = "cannot read the journal " + path;
        return false;
    }
    // The journal is split into its whole records plus a count of trailing bytes that form none.
    out = split_journal(data);
    return true;
}

bool rebuild(const std::string& base_copy, const std::string& journal, const std::string& out,
             const RebuildOptions& options, RebuildReport& report, std::string& error)
{
    // Reset first, so a failed call carries no counts from an earlier one.
    report = RebuildReport{};
    std::error_code ec;
    // out may be missing or an empty folder.
    if (fs::exists(out, ec) && !fs::is_empty(out, ec)) {
        error = out + " is not empty";
        return false;
    }
    if (!fs::is_directory(base_copy, ec)) {
        error = "no copy of the directory at " + base_copy;
        return false;
    }
    JournalContents j;
    if (!read_journal(journal, j, error)) return false;
    report.records = j.records.size();
    report.tail_bytes = j.tail_bytes;
    Model model(base_copy);
    // A record the model cannot apply fails the whole rebuild, with that record's byte offset in
    // the message.
    for (const RawRecord& r : j.records) {
        if (!model.apply(r, error)) return false;
    }
    // Without a seed, pending changes are never applied, so the output holds only durable state.
    if (options.seed) model.unsynced(*options.seed, report);
    return model.write_out(out, report, error);
}

// Formats one line of the dump. It reads fields in the same order apply does, consuming even the
// ones it does not print, so later fields are read from the right place.
std::string describe(const RawRecord& raw)
{
    RecordReader r(raw.bytes.data(), raw.bytes.size());
    std::string s = std::to_string(raw.offset) + " " + record_type_name(r.type());
    auto ino = [&] {
        const std::uint64_t dev = r.u64();
        const std::uint64_t i = r.u64();
        s += " " + std::to_string(dev) + ":" + std::to_string(i);
    };
    auto text = [&] { s += " \"" + std::string(r.bytes()) + "\""; };
    switch (r.type()) {
    case RecordType::base:
        // The kind byte is printed as a character.
        s += std::string(" ") + static_cast<char>(r.u8());
        ino();
        text();
        break;
    case RecordType::create:
    case RecordType::make_dir:
        ino();
        text();
        break;
    case RecordType::write: {
        ino();
        const std::uint64_t off = r.u64();
        s += " at " + std::to_string(off) + " len " + std::to_string(r.bytes().size());
        break;
    }
    case RecordType::truncate:
        ino();
        s += " size " + std::to_string(r.u64());
        break;
    case RecordType::sync_file: {
        ino();
        s += " size " + std::to_string(r.u64());
        const std::uint64_t low = r.u64();
        if (low != kNoTruncate) s += " cut-to " + std::to_string(low);
        const std::uint32_t n = r.u32();
        for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
            const std::uint64_t off = r.u64();
            s += " [" + std::to_string(off) + "+" + std::to_string(r.bytes().size()) + "]";
        }
        break;
    }
    case RecordType::sync_dir: {
        ino();
        text();
        const std::uint32_t n = r.u32();
        for (std::uint32_t i = 0; i < n && !r.failed(); ++i) {
            const std::string name(r.bytes());
            (void)r.u8();
            s += " " + name;
            (void)r.u64();
            (void)r.u64();
        }
        break;
    }
    case RecordType::rename:
    case RecordType::link:
        text();
        s += " ->";
        text();
        break;
    case RecordType::unlink:
        text();
        break;
    case RecordType::untracked:
        ino();
        break;
    }
    return s;
}

std::string shim_path() { return TAQPOWERCUT_SHIM; }

// The directory and journal are made absolute from the caller's working folder. ASan's
// library-order check is turned off, since the layer is preloaded ahead of the sanitizer runtime;
// any ASAN_OPTIONS already set are kept in front.
std::vector<std::pair<std::string, std::string>> shim_environment(const std::string& dir,
                                                                  const std::string& journal)
{
    const char* asan = getenv("ASAN_OPTIONS");
    std::error_code ec;
    return {{"LD_PRELOAD", TAQPOWERCUT_SHIM},
            {"TAQ_POWERCUT_DIR", fs::absolute(dir, ec).string()},
            {"TAQ_POWERCUT_JOURNAL", fs::absolute(journal, ec).string()},
            {"ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"}};
}

// Sets the variables in the current process, as a forked child does before exec.
void set_shim_environment(const std::string& dir, const std::string& journal)
{
    for (const auto& [name, value] : shim_environment(dir, journal)) setenv(name.c_str(), value.c_str(), 1);
}

pid_t spawn_under_shim(const std::vector<std::string>& args, const std::string& dir, const std::string& journal,
                       const std::string& taqel_dir, const std::string& output_file)
{
    // Runs the program with the layer's environment added to the spawn.
    return testsupport::spawn_program(args, taqel_dir, "", output_file, shim_environment(dir, journal));
}

}  // namespace powercut
