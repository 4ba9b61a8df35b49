/*
 * Finds the CPU quota, the memory limit and the memory accounting files that apply to this
 * process, by reading the proc and cgroup file systems below a given root. One walk serves all
 * three queries: it takes the process's group from proc/self/cgroup, turns it into a directory
 * with the help of mountinfo, and calls a visitor there and then on each parent up to the mount.
 * The two limit queries keep the tightest value met, since an ancestor's limit binds its
 * descendants too. A file that is absent or unparsable counts as setting no limit, and no state is
 * kept between calls.
 */
#include "server/cgroup.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/ascii.hpp"

namespace talomer::server {
namespace {

// Used when cpu.max holds a quota alone: "50000" then reads as 50000/100000, half a processor.
constexpr std::uint64_t kDefaultCpuMaxPeriod = 100000;

// Reads to the end of the stream without asking for the size, which proc files report as zero. An
// empty file gives an empty string, not nullopt.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The parts are views into `text`, which must outlive them. There is one more part than
// separators, so "a,,b" gives "a", "" and "b", and empty text gives one empty part; callers may
// therefore use the first part unchecked.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    // Without a further separator the length is huge, and substr() cuts it to what remains.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// What surrounds the values of the files read here (a line's end, mostly).
constexpr std::string_view kFileWhitespace = " \n\t\r";

// The whole string must be the number: empty text, surrounding blanks, trailing characters and
// values out of range for T all give nullopt. Callers trim first for that reason.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs three more characters after the backslash. For \040 the sum is 0*64 + 4*8 + 0 = 32, a
    // space; the loop's own step then passes the last digit. Anything else keeps its backslash.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

enum class Version { V1, V2 };

struct Mount {
  std::string root;   // the part of the hierarchy that is mounted
  std::string point;  // where it is mounted
};

// Finds the mount of the cgroup hierarchy: for v1 the one with `controller`
// among its options, for v2 the unified one.
std::optional<Mount> find_mount(const std::filesystem::path& root, Version version,
                                std::string_view controller) {
  const auto text = read_file(root / "proc/self/mountinfo");
  if (!text) return std::nullopt;
  for (std::string_view line : split(*text, '\n')) {
    const std::vector<std::string_view> fields = split(trim(line, kFileWhitespace), ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields before the "-" varies, so the later fields are found from the
    // dash. At least six fields before it make fields[3] and fields[4] valid, and three after it
    // make dash[3] valid.
    if (dash == fields.end() || fields.end() - dash < 4 || dash - fields.begin() < 6) continue;
    const std::string_view fstype = dash[1];
    const std::string_view super_options = dash[3];
    bool match = false;
    if (version == Version::V2) {
      match = fstype == "cgroup2";
    } else if (fstype == "cgroup") {
      const auto options = split(super_options, ',');
      // Compares whole options, so "cpu" does not match "cpuset" or "cpuacct".
      match = std::find(options.begin(), options.end(), controller) != options.end();
    }
    if (match) return Mount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
  }
  return std::nullopt;
}

std::optional<CpuQuota> read_v2_quota(const std::filesystem::path& dir) {
  const auto text = read_file(dir / "cpu.max");
  if (!text) return std::nullopt;
  const std::vector<std::string_view> fields = split(trim(*text, kFileWhitespace), ' ');
  if (fields[0] == "max") return std::nullopt;
  const auto quota = parse_number<std::uint64_t>(fields[0]);
  // An absent period takes the default, but one that is present and unreadable rejects the entry
  // below.
  const auto period =
      fields.size() > 1 ? parse_number<std::uint64_t>(fields[1]) : kDefaultCpuMaxPeriod;
  if (!quota || !period || *period == 0) return std::nullopt;
  return CpuQuota{*quota, *period};
}

std::optional<CpuQuota> read_v1_quota(const std::filesystem::path& dir) {
  const auto quota_text = read_file(dir / "cpu.cfs_quota_us");
  if (!quota_text) return std::nullopt;
  const auto quota = parse_number<std::int64_t>(trim(*quota_text, kFileWhitespace));
  if (!quota || *quota <= 0) return std::nullopt;  // -1: no quota
  const auto period_text = read_file(dir / "cpu.cfs_period_us");
  if (!period_text) return std::nullopt;
  const auto period = parse_number<std::uint64_t>(trim(*period_text, kFileWhitespace));
  if (!period || *period == 0) return std::nullopt;
  return CpuQuota{static_cast<std::uint64_t>(*quota), *period};
}

bool tighter(const CpuQuota& a, const CpuQuota& b) {
  using Wide = unsigned __int128;
  // Compares quota/period by cross-multiplying, which avoids rounding; two 64-bit factors always
  // fit in 128 bits. For 150000/100000 against 400000/200000 it tests 3e10 < 4e10, so 1.5
  // processors is tighter than 2.
  return static_cast<Wide>(a.quota) * b.period < static_cast<Wide>(b.quota) * a.period;
}

// Calls visit(version, dir) for the process's group of `controller` and
// each of its ancestors up to the hierarchy's mount, below `root`.
template <class Visit>
void visit_groups(const std::filesystem::path& root, std::string_view controller, Visit&& visit) {
  try {
    const auto cgroups = read_file(root / "proc/self/cgroup");
    if (!cgroups) return;
    std::optional<std::string> v1_path;
    std::optional<std::string> v2_path;
    for (std::string_view line : split(*cgroups, '\n')) {
      // A line is id:controllers:path. Only the first two colons separate, as the path may contain
      // more; the empty part after the last newline has none and is skipped.
      const std::size_t first = line.find(':');
      const std::size_t second =
          first == std::string_view::npos ? first : line.find(':', first + 1);
      if (second == std::string_view::npos) continue;
      const std::string_view id = line.substr(0, first);
      const std::string_view controllers = line.substr(first + 1, second - first - 1);
      const std::string_view path = line.substr(second + 1);
      // The unified hierarchy appears as "0::/path", a v1 one as "4:cpu,cpuacct:/path".
      if (id == "0" && controllers.empty()) {
        v2_path = std::string(path);
      } else {
        const auto names = split(controllers, ',');
        if (std::find(names.begin(), names.end(), controller) != names.end()) {
          v1_path = std::string(path);
        }
      }
    }
    // On a hybrid system the controller may sit in a v1 hierarchy even though
    // a unified one exists too; the v1 line then decides.
    Version version;
    std::string group;
    if (v1_path) {
      version = Version::V1;
      group = *v1_path;
    } else if (v2_path) {
      version = Version::V2;
      group = *v2_path;
    } else {
      return;
    }

    std::optional<Mount> mount = find_mount(root, version, controller);
    if (!mount) {
      // Falls back to the customary mount points. The root "/" leaves the group's path whole in
      // the step below.
      mount = Mount{"/", version == Version::V2 ? "/sys/fs/cgroup"
                                                : "/sys/fs/cgroup/" + std::string(controller)};
    }
    // The group's path is relative to the hierarchy's root; the mount shows
    // only the part below mount->root. A group outside that part (or one
    // given with "..") is read at the mount point itself.
    std::string_view relative = group;
    const std::string_view mount_root = mount->root;
    if (mount_root != "/") {
      // The prefix must end at a component boundary: with the root "/docker/ab", the group
      // "/docker/ab/x" leaves "/x", while "/docker/abc" lies outside.
      if (relative.starts_with(mount_root) &&
          (relative.size() == mount_root.size() || relative[mount_root.size()] == '/')) {
        relative.remove_prefix(mount_root.size());
      } else {
        relative = {};
      }
    }
    if (relative.find("..") != std::string_view::npos) relative = {};
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);

    // relative_path() drops the leading slash, because appending an absolute path would replace
    // `root` instead of extending it.
    const std::filesystem::path top = root / std::filesystem::path(mount->point).relative_path();
    // The slashes trimmed above matter here: a leading one would discard `top`, and a trailing one
    // would make the first parent_path() yield the same directory again.
    std::filesystem::path dir = relative.empty() ? top : top / relative;
    // Goes from the group upwards, so "a/b" visits top/a/b, top/a and top. The memory usage query
    // relies on the group coming first. The bound ends the walk even if `top` is never met.
    for (int depth = 0; depth < 64; ++depth) {
      visit(version, dir);
      if (dir == top || !dir.has_relative_path()) break;
      dir = dir.parent_path();
    }
  } catch (...) {
    // Nothing more can be learnt; what was visited stands.
  }
}

std::optional<std::uint64_t> read_v2_memory_max(const std::filesystem::path& dir) {
  const auto text = read_file(dir / "memory.max");
  if (!text) return std::nullopt;
  const std::string_view value = trim(*text, kFileWhitespace);
  if (value == "max") return std::nullopt;
  return parse_number<std::uint64_t>(value);
}

std::optional<std::uint64_t> read_v1_memory_limit(const std::filesystem::path& dir) {
  const auto text = read_file(dir / "memory.limit_in_bytes");
  if (!text) return std::nullopt;
  // The cut-off of 2^62 lies far below that value, whatever the page size, and far above any real
  // limit.
  const auto value = parse_number<std::uint64_t>(trim(*text, kFileWhitespace));
  // No limit reads as the largest page-aligned signed 64-bit number.
  if (!value || *value >= (std::uint64_t{1} << 62)) return std::nullopt;
  return value;
}

}  // namespace

// Levels without a quota are passed over: a group at "max" under a parent with "200000 100000"
// yields the parent's two processors. The result is nullopt if no level sets one.
std::optional<CpuQuota> cgroup_cpu_quota(const std::filesystem::path& root) {
  std::optional<CpuQuota> tightest;
  visit_groups(root, "cpu", [&](Version version, const std::filesystem::path& dir) {
    const auto quota = version == Version::V2 ? read_v2_quota(dir) : read_v1_quota(dir);
    if (quota && (!tightest || tighter(*quota, *tightest))) tightest = quota;
  });
  return tightest;
}

std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root) {
  std::optional<std::uint64_t> tightest;
  visit_groups(root, "memory", [&](Version version, const std::filesystem::path& dir) {
    const auto limit = version == Version::V2 ? read_v2_memory_max(dir) : read_v1_memory_limit(dir);
    if (limit && (!tightest || *limit < *tightest)) tightest = limit;
  });
  return tightest;
}

std::vector<MemoryUsageFile> cgroup_memory_usage_files(const std::filesystem::path& root) {
  std::vector<MemoryUsageFile> files;
  bool first = true;
  visit_groups(root, "memory", [&](Version version, const std::filesystem::path& dir) {
    if (!first) return;  // the process's own group only
    // Cleared before the read, so that an unreadable memory.stat gives an empty list rather than
    // the figures of an ancestor, which cover other groups too.
    first = false;
    const auto stat = read_file(dir / "memory.stat");
    if (!stat) return;
    if (version == Version::V2) {
      files.push_back({dir / "memory.stat", {"anon", "sock"}});
      return;
    }
    bool has_total = false;
    for (std::string_view line : split(*stat, '\n')) {
      // total_rss includes the descendants of the group, while rss counts the group alone and
      // serves only when the total is absent. The trailing space keeps longer names with the same
      // beginning from matching.
      has_total = has_total || line.starts_with("total_rss ");
    }
    files.push_back({dir / "memory.stat", {has_total ? "total_rss" : "rss"}});
    std::error_code ec;
    // With the error code, a failed check counts as an absent file instead of throwing. The file
    // holds a single number, hence the empty list of names.
    if (std::filesystem::exists(dir / "memory.kmem.tcp.usage_in_bytes", ec)) {
      files.push_back({dir / "memory.kmem.tcp.usage_in_bytes", {}});
    }
  });
  return files;
}

}  // namespace talomer::server
