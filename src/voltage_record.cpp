#include "voltage_record.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "settings.hpp"
#include "voltage_week.hpp"

static_assert(record_phases == week_phases, "a record line per phase the week knows");
static const char record_prefix[] = "voltage-";
static const char record_suffix[] = ".csv";
static const char column_line[] = "time,kind,phase,mean,min,max,seconds,complete,value,detail\n";
constexpr size_t record_path_size = 4096;
constexpr size_t record_text_size = 2048;

// Says why the record cannot be written once per kind of failure, again
// after it was written once more.
static int last_failure = 0;

static void report_failure(const char *path, int err)
{
    if (err == last_failure)
        return;
    last_failure = err;
    fprintf(stderr, "QUALITY: Cannot write the voltage record %s: %s; the measurement goes on\n", path, strerror(err));
}

static void local_stamp(int64_t t, const char *format, char *out, size_t size)
{
    time_t when = (time_t)t;
    struct tm local;
    localtime_r(&when, &local);
    if (strftime(out, size, format, &local) == 0 && size > 0)
        out[0] = '\0';
}

int record_file_name(const char *dir, time_t t, char *out, size_t size)
{
    int64_t start = 0, end = 0;
    week_bounds(t, &start, &end);
    char name[64];
    if (quality_week_s > 0)
        snprintf(name, sizeof name, "%s%lld%s", record_prefix, (long long)start, record_suffix);
    else {
        char week[32];
        local_stamp(start, "%G-W%V", week, sizeof week);
        snprintf(name, sizeof name, "%s%s%s", record_prefix, week, record_suffix);
    }
    int n = snprintf(out, size, "%s/%s", dir, name);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

// The week's start a record file's name tells; false for a name that is not
// a record's.
static bool start_of_name(const char *name, int64_t *start)
{
    size_t len = strlen(name), pre = strlen(record_prefix), suf = strlen(record_suffix);
    if (len <= pre + suf || strncmp(name, record_prefix, pre) != 0 || strcmp(name + len - suf, record_suffix) != 0)
        return false;
    std::string middle(name + pre, len - pre - suf);
    int year = 0, week = 0;
    char tail = 0;
    if (middle.size() == 8 && sscanf(middle.c_str(), "%4d-W%2d%c", &year, &week, &tail) == 2 && middle[4] == '-' &&
        week >= 1 && week <= 53) {
        // Monday of ISO week 1 is the Monday on or before 4 January.
        struct tm jan4 {
        };
        jan4.tm_year = year - 1900;
        jan4.tm_mday = 4;
        jan4.tm_isdst = -1;
        if (mktime(&jan4) == (time_t)-1)
            return false;
        struct tm monday {
        };
        monday.tm_year = year - 1900;
        monday.tm_mday = 4 - (jan4.tm_wday + 6) % 7 + (week - 1) * 7;
        monday.tm_isdst = -1;
        *start = (int64_t)mktime(&monday);
        return true;
    }
    if (middle.empty() || middle.size() > 18 || middle.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *start = strtoll(middle.c_str(), nullptr, 10);
    return true;
}

// A new week's file was begun: of the weeks before it, the newest keep - 1
// by the week's start stay. A week after it (written while the clock ran
// ahead) is left alone and takes no place of theirs.
static void remove_oldest(const char *dir, const char *current, int64_t current_start)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    const char *current_name = strrchr(current, '/') != nullptr ? strrchr(current, '/') + 1 : current;
    std::vector<std::pair<int64_t, std::string>> others;
    while (const dirent *e = readdir(d)) {
        int64_t start = 0;
        if (strcmp(e->d_name, current_name) != 0 && start_of_name(e->d_name, &start) && start < current_start)
            others.push_back({start, e->d_name});
    }
    closedir(d);
    std::sort(others.begin(), others.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (size_t n = (size_t)(quality_keep_weeks > 1 ? quality_keep_weeks - 1 : 0); n < others.size(); n++) {
        std::string path = std::string(dir) + "/" + others[n].second;
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            report_failure(path.c_str(), errno);
    }
}

// The header of the week that holds t.
static void put_header(char *out, size_t size, size_t *at, time_t t)
{
    int64_t start = 0, end = 0;
    week_bounds(t, &start, &end);
    char week[32], from[40], to[40], zone[16], offset[8];
    local_stamp(start, quality_week_s > 0 ? "%Y-%m-%dT%H:%M:%S" : "%G-W%V", week, sizeof week);
    local_stamp(start, "%Y-%m-%dT%H:%M:%S%z", from, sizeof from);
    local_stamp(end, "%Y-%m-%dT%H:%M:%S%z", to, sizeof to);
    local_stamp(start, "%Z", zone, sizeof zone);
    local_stamp(start, "%z", offset, sizeof offset);
    quality_text_put(out, size, at,
                     "# kwharvest voltage record\n# week: %s\n# start: %lld %s\n# end: %lld %s\n# interval_s: %d\n"
                     "# nominal_v: %.1f\n# time_zone: %s %s\n# tags: %s\n%s",
                     week, (long long)start, from, (long long)end, to, quality_interval_s, nominal_voltage, zone,
                     offset, influx_tags[0] == ',' ? influx_tags + 1 : influx_tags, column_line);
}

// Appends the lines (whole, '\n' ended) to the file of the week that holds
// t: a new file gets its header first, a file whose last line was cut gets
// the line end it lacks, so the new lines start on a line of their own. One
// write, then fsync.
static void append_lines(const char *dir, time_t t, const char *lines)
{
    char path[record_path_size];
    if (record_file_name(dir, t, path, sizeof path) != 0) {
        report_failure(dir, ENAMETOOLONG);
        return;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        report_failure(path, errno);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        report_failure(path, errno);
        close(fd);
        return;
    }
    char text[record_text_size];
    size_t at = 0;
    text[0] = '\0';
    bool begun = st.st_size == 0;
    if (begun) {
        put_header(text, sizeof text, &at, t);
    } else {
        char last = '\n';
        if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
            quality_text_put(text, sizeof text, &at, "\n");
    }
    if (quality_text_put(text, sizeof text, &at, "%s", lines) != 0) {
        report_failure(path, EMSGSIZE);
        close(fd);
        return;
    }
    if (quality_write_whole(fd, text, at) != 0) {
        // A write cut short (the disk is full) is taken back, so that the
        // file holds a whole header and whole lines once there is room again
        // (should that fail too, the next line still starts a line of its own).
        int err = errno != 0 ? errno : EIO;
        bool taken_back = ftruncate(fd, st.st_size) == 0;
        (void)taken_back;
        report_failure(path, err);
        close(fd);
        return;
    }
    if (fsync(fd) != 0) {
        report_failure(path, errno != 0 ? errno : EIO);
        close(fd);
        return;
    }
    close(fd);
    last_failure = 0;
    if (!begun)
        return;
    // The new file's name lasts once the folder is synced.
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    int64_t start = 0, end = 0;
    week_bounds(t, &start, &end);
    remove_oldest(dir, path, start);
}

void record_interval(const char *dir, const s_record_interval &r)
{
    char lines[record_text_size];
    size_t at = 0;
    for (int p = 0; p < record_phases; p++)
        quality_text_put(lines, sizeof lines, &at, "%lld,interval,%s,%.2f,%.2f,%.2f,%lld,%d,,\n", (long long)r.end,
                         week_phase_names[p], r.mean[p], (double)r.min[p], (double)r.max[p], r.seconds,
                         r.complete ? 1 : 0);
    append_lines(dir, (time_t)r.start, lines);
}

void record_limit(const char *dir, time_t at, const char *kind, const char *phase, double mean)
{
    char line[128];
    snprintf(line, sizeof line, "%lld,%s,%s,%.2f,,,,,,\n", (long long)at, kind, phase, mean);
    append_lines(dir, at, line);
}

void record_trip(const char *dir, time_t at, double power_before, const char *detail)
{
    // The detail is one field: no comma, no line end within it.
    char clean[record_text_size / 2];
    size_t n = 0;
    for (; detail[n] != '\0' && n + 1 < sizeof clean; n++)
        clean[n] = detail[n] == ',' || detail[n] == '\n' || detail[n] == '\r' ? ' ' : detail[n];
    clean[n] = '\0';
    char line[record_text_size];
    snprintf(line, sizeof line, "%lld,trip,,,,,,,%.3f,%s\n", (long long)at, power_before, clean);
    append_lines(dir, at, line);
}

void record_trip_end(const char *dir, time_t at, int64_t off_s)
{
    char line[128];
    snprintf(line, sizeof line, "%lld,trip_end,,,,,,,%lld,\n", (long long)at, (long long)off_s);
    append_lines(dir, at, line);
}
