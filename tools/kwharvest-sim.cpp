// kwharvest-sim: a Modbus RTU device simulator on a pseudo terminal.
//
// It plays the two devices of the house's bus: the ORNO meter (slave 2, float
// registers, high word first) and the SUN2K inverter (slave 3, integer
// registers). It answers read-holding-registers requests only; requests for
// other slaves get no answer, as on a real bus. Tests script it with one
// command per line on standard input; every command is answered on standard
// output with "ok" (and maybe a value) or "error: ...". See usage().

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <modbus/modbus.h>

namespace
{

// Besides deciding which requests get a reply, these two numbers choose the character length in
// pace_reply(): 11 bits for the meter, 10 for the inverter.
constexpr int meter_slave = 2;
constexpr int inverter_slave = 3;
// The reply carries its byte count in one byte: 125 registers make 250, which still fits. answer()
// refuses a larger count before it builds a reply.
constexpr int max_read_count = 125;
// Slave, function, address (2), count (2) and CRC (2). main() cuts the byte stream into requests
// by this fixed length, so a request of another length is not recognised as one.
constexpr int request_len = 8;
constexpr double line_baud = 9600.0;
// Serves twice in main(): as the poll timeout and as the age beyond which an incomplete request is
// thrown away.
constexpr int stale_frame_ms = 100;

enum fault_kind { fault_silent, fault_exception, fault_badcrc, fault_late, fault_garbage };

// One queued misbehaviour. take_fault() counts remaining down and skips the entry at 0; spent
// entries stay in the list until the clear command.
struct s_fault {
    fault_kind kind;
    int remaining;
    int slave; // 0: any
    int addr;  // -1: any
    int arg;   // exception code, or delay in ms
};

// A command waiting for requests that start exactly at addr. fire_triggers() counts it down and
// removes it when it runs.
struct s_trigger {
    int slave;
    int addr;
    int remaining; // requests of the block still answered before the command runs
    std::string command;
};

// State shared by the command handlers, the demo and the request path. They all run in turn from
// main()'s loop on one thread, so nothing here is locked.
struct s_sim {
    // Sparse on purpose: a register that has no entry is answered with an "illegal data address"
    // exception, so setting a new address also makes it readable.
    std::map<uint32_t, uint16_t> regs; // key: slave << 16 | address
    std::vector<s_fault> faults;
    std::vector<s_trigger> triggers;
    // Counted by the first address of a request only; a read that merely covers an address does
    // not count for it.
    std::map<uint32_t, long> block_requests; // key: slave << 16 | first address
    long requests = 0;
    bool pace = false;
    bool demo = false;
    // This and the other "until" fields are seconds since the epoch, compared with the clock in
    // demo_update(). 0.0 lies in the past and so means inactive.
    double step_until = 0.0; // demo: phase voltages stepped up until then
    bool noon = false;        // demo: the sun stands as at noon whatever the hour
    double surge_until = 0.0; // demo: one phase held near surge_v until then
    int surge_phase = 0;      // 0..2
    double surge_v = 0.0;
    double trip_until = 0.0; // demo: the inverter feeds nothing until then
    // Standard output is taken by the command replies, so the log needs another stream.
    FILE *log = stderr;
};

s_sim sim;
// The signal handler only sets this flag, of a type that may be written from a handler. main()
// tests it each time round its loop and then removes the link in normal code.
volatile sig_atomic_t stop_requested = 0;

void on_signal(int)
{
    stop_requested = 1;
}

// Puts the slave above the 16 address bits, e.g. slave 2, address 14 gives 0x2000E. The mask keeps
// an address above 65535 from spilling into the slave part: 65536 wraps to 0.
uint32_t key(int slave, int addr)
{
    return ((uint32_t)slave << 16) | (uint32_t)(addr & 0xFFFF);
}

// The Modbus RTU checksum: start value 0xFFFF, then bit by bit, lowest bit first, with the
// reflected polynomial 0xA001. main() uses it to find requests and write_frame() to close replies.
uint16_t crc16(const uint8_t *data, size_t len)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

// High word first, bytes most significant first. Encoded by hand: Debian's
// libmodbus 3.1.6 modbus_set_float_abcd swaps the bytes of each word.
void set_float(int slave, int addr, float value)
{
    // For example 230.1 is 0x4366199A, so addr gets 0x4366 and addr + 1 gets 0x199A. Copying with
    // memcpy takes the bit pattern without breaking the aliasing rules.
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    sim.regs[key(slave, addr)] = (uint16_t)(bits >> 16);
    sim.regs[key(slave, addr + 1)] = (uint16_t)(bits & 0xFFFF);
}

void set_u32(int slave, int addr, uint32_t value)
{
    sim.regs[key(slave, addr)] = (uint16_t)(value >> 16);
    sim.regs[key(slave, addr + 1)] = (uint16_t)(value & 0xFFFF);
}

// Must run before the first request, since registers without a value are refused. The values stay
// until a command or, with --demo, demo_update() replaces them.
void load_defaults()
{
    set_float(meter_slave, 14, 230.1f);
    set_float(meter_slave, 16, 229.9f);
    set_float(meter_slave, 18, 231.0f);
    set_float(meter_slave, 20, 50.0f);
    set_float(meter_slave, 22, 1.5f);
    set_float(meter_slave, 24, 2.0f);
    set_float(meter_slave, 26, 0.8f);
    set_float(meter_slave, 28, 0.98f);
    set_float(meter_slave, 30, 0.33f);
    set_float(meter_slave, 32, 0.45f);
    set_float(meter_slave, 34, 0.2f);
    set_float(meter_slave, 256, 3703.5f);
    set_float(meter_slave, 258, 1234.5f);
    set_float(meter_slave, 260, 1234.0f);
    set_float(meter_slave, 262, 1235.0f);

    sim.regs[key(inverter_slave, 32000)] = 512;    // State1
    sim.regs[key(inverter_slave, 32008)] = 0;      // Alarm1
    set_u32(inverter_slave, 32064, 1234);          // PV_P, W
    sim.regs[key(inverter_slave, 32069)] = 2314;   // U_A, 0.1 V
    sim.regs[key(inverter_slave, 32070)] = 2308;   // U_B
    sim.regs[key(inverter_slave, 32071)] = 2321;   // U_C
    set_u32(inverter_slave, 32078, 3000);          // P_peak, W
    set_u32(inverter_slave, 32080, 1180);          // P_active, W
    // Negative values are stored in two's complement: -50 becomes 0xFFFFFFCE, that is the words
    // 0xFFFF and 0xFFCE.
    set_u32(inverter_slave, 32082, (uint32_t)-50); // P_reactive, var
    sim.regs[key(inverter_slave, 32085)] = 5001;   // Frequency, 0.01 Hz
    sim.regs[key(inverter_slave, 32087)] = 453;    // Temp, 0.1 degC
    sim.regs[key(inverter_slave, 32089)] = 512;    // Status
    sim.regs[key(inverter_slave, 32090)] = 0;      // Fault
    set_u32(inverter_slave, 32091, 1699990000);    // Start
    set_u32(inverter_slave, 32093, 1699950000);    // Shutdown
    set_u32(inverter_slave, 32106, 1234567);       // P_accum, 0.01 kWh
    set_u32(inverter_slave, 32114, 1523);          // P_daily, 0.01 kWh
    set_u32(inverter_slave, 40000, 1700000000);    // Time
}

// The demo's house: voltages near 230 V with noise, a PV production that
// follows the time of day, a household load, counters that only grow, and
// now and then a voltage step.
void demo_update()
{
    // The counters live here between calls, in kWh, and the registers are only a copy of them.
    // Setting a counter register by command therefore does not move the counter itself.
    static double last = 0.0;
    static double w_tot = 3703.5, w_phase[3] = {1234.5, 1234.0, 1235.0};
    static double p_daily = 0.0;
    static int last_day = -1;

    timeval now_tv;
    gettimeofday(&now_tv, nullptr);
    double now = (double)now_tv.tv_sec + now_tv.tv_usec / 1e6;
    // Time since the previous request, in seconds. The first call has no predecessor and uses 0,
    // so that the counters do not jump by the whole time since the epoch.
    double dt = last == 0.0 ? 0.0 : now - last;
    last = now;

    time_t now_s = now_tv.tv_sec;
    struct tm local;
    localtime_r(&now_s, &local);
    double hour = sim.noon ? 13.0 : local.tm_hour + local.tm_min / 60.0 + local.tm_sec / 3600.0;
    // Half a sine wave from 6 to 20 o'clock with its peak at 13, which is why --noon uses 13.0. At
    // 9:30 it gives sin(pi / 4), about 0.71; outside those hours it is 0.
    double sun = hour > 6.0 && hour < 20.0 ? sin(M_PI * (hour - 6.0) / 14.0) : 0.0;
    double pv_kw = 5.0 * sun * (0.9 + 0.1 * ((double)rand() / RAND_MAX));
    // A tripped inverter stops feeding (and tracking its input) at once.
    if (sim.trip_until > now)
        pv_kw = 0.0;
    double load_kw[3];
    for (double &l : load_kw)
        l = 0.2 + 0.6 * ((double)rand() / RAND_MAX);

    // Now and then (about once an hour of polling) a step of about 8 %,
    // held for 20 s; the step command makes one at will.
    if (sim.step_until < now && rand() % 4000 == 0)
        sim.step_until = now + 20.0;
    double base = sim.step_until > now ? 249.0 : 230.0;

    double p_phase[3];
    double p_tot = 0.0;
    for (int n = 0; n < 3; n++) {
        // The production is split evenly over the phases; a negative result means feeding in. With
        // a load of 0.5 kW and 4.5 kW of sun a phase stands at 0.5 - 1.5 = -1.0 kW.
        p_phase[n] = load_kw[n] - pv_kw / 3.0;
        p_tot += p_phase[n];
        // The surge replaces the base voltage of its one phase, so it also wins over a step on
        // that phase. The noise adds up to 0.75 V either way.
        double u = (sim.surge_until > now && n == sim.surge_phase ? sim.surge_v : base) +
                   ((double)rand() / RAND_MAX - 0.5) * 1.5;
        set_float(meter_slave, 14 + 2 * n, (float)u);
        // The current is given without sign: -1.0 kW at 230 V is about 4.35 A. The direction shows
        // in the power register alone.
        set_float(meter_slave, 22 + 2 * n, (float)(fabs(p_phase[n]) * 1000.0 / u));
        set_float(meter_slave, 30 + 2 * n, (float)p_phase[n]);
        // Only drawn energy is counted, which keeps the phase counters from running backwards
        // while the house feeds in. kW times seconds / 3600 is kWh: 0.6 kW over 60 s adds 0.01.
        if (p_phase[n] > 0.0)
            w_phase[n] += p_phase[n] * dt / 3600.0;
    }
    set_float(meter_slave, 28, (float)p_tot);
    // Summed afresh from the phases so that the total and the three phase counters always agree.
    w_tot = w_phase[0] + w_phase[1] + w_phase[2];
    set_float(meter_slave, 256, (float)w_tot);
    for (int n = 0; n < 3; n++)
        set_float(meter_slave, 258 + 2 * n, (float)w_phase[n]);
    set_float(meter_slave, 20, (float)(50.0 + ((double)rand() / RAND_MAX - 0.5) * 0.1));

    // last_day starts at -1, which no day of the year equals, so the first call takes this branch
    // too.
    if (local.tm_yday != last_day) {
        last_day = local.tm_yday;
        p_daily = 0.0;
    }
    p_daily += pv_kw * dt / 3600.0;
    // The input power is put 3 % above the output: 4.5 kW gives 4635 W here and 4500 W in 32080.
    set_u32(inverter_slave, 32064, (uint32_t)(int32_t)(pv_kw * 1030.0));
    set_u32(inverter_slave, 32080, (uint32_t)(int32_t)(pv_kw * 1000.0));
    set_u32(inverter_slave, 32114, (uint32_t)(p_daily * 100.0));
    set_u32(inverter_slave, 32106, (uint32_t)(12345.67 * 100.0 + p_daily * 100.0));
    sim.regs[key(inverter_slave, 32089)] = pv_kw > 0.0 ? 512 : 40960; // on grid, or standby at night
    sim.regs[key(inverter_slave, 32085)] = pv_kw > 0.0 ? 5000 + rand() % 5 : 0;
    // From 25.0 to 45.0 degC in tenths of a degree. It follows the sun and not the production, so
    // a trip does not cool the inverter.
    sim.regs[key(inverter_slave, 32087)] = (uint16_t)(250 + (int)(200.0 * sun));
    // Built on base, so a step shows on the inverter as well, while a surge shows on the meter
    // only.
    for (int n = 0; n < 3; n++)
        sim.regs[key(inverter_slave, 32069 + n)] = (uint16_t)(base * 10.0 + rand() % 15);
    set_u32(inverter_slave, 40000, (uint32_t)now_s);
}

// The whole text must be a number: "12x" and "" fail, and so does a value out of range, through
// errno. Base 0 accepts 0x10 as 16 and reads 010 as octal 8. out is written even on failure, so
// look at the result first.
bool parse_int(const std::string &text, long &out)
{
    char *end = nullptr;
    errno = 0;
    out = strtol(text.c_str(), &end, 0);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// errno is left alone on purpose of accepting every float: "nan" and "inf" pass, and a number too
// large for a float becomes infinity.
bool parse_float(const std::string &text, float &out)
{
    char *end = nullptr;
    out = strtof(text.c_str(), &end);
    return end != text.c_str() && *end == '\0';
}

std::string run_command(const std::string &line);

// Serves set, float and u32, which differ in how a value is read and whether the address moves on
// by one register or two. Values are stored as they are read: "set 2 10 5 x" leaves 5 in register
// 10 and then reports the error.
std::string run_set(std::istringstream &in, const std::string &what)
{
    std::string slave_text, addr_text, value;
    long slave, addr;
    if (!(in >> slave_text >> addr_text) || !parse_int(slave_text, slave) || !parse_int(addr_text, addr))
        return "error: " + what + " SLAVE ADDR VALUE...";
    int count = 0;
    while (in >> value) {
        if (what == "float") {
            float f;
            if (!parse_float(value, f))
                return "error: not a float: " + value;
            set_float((int)slave, (int)addr, f);
            addr += 2;
        } else {
            long v;
            if (!parse_int(value, v))
                return "error: not a number: " + value;
            if (what == "set") {
                // Cut to 16 bits, so -1 is stored as 0xFFFF.
                sim.regs[key((int)slave, (int)addr)] = (uint16_t)v;
                addr += 1;
            } else {
                set_u32((int)slave, (int)addr, (uint32_t)v);
                addr += 2;
            }
        }
        count++;
    }
    return count > 0 ? "ok" : "error: no value";
}

// Parses everything before it queues anything, so a command answered with an error leaves no fault
// behind. For example "late:200 3 2 14" delays the next three requests for slave 2, address 14 by
// 200 ms each.
std::string run_fault(std::istringstream &in)
{
    std::string kind_text, count_text, slave_text, addr_text;
    if (!(in >> kind_text >> count_text))
        return "error: fault KIND[:ARG] COUNT [SLAVE [ADDR]]";
    // Matches any slave and any address until told otherwise. The address can only follow a slave;
    // slave 0 leaves the slave open while naming an address.
    s_fault f{fault_silent, 0, 0, -1, 0};
    std::string arg_text;
    size_t colon = kind_text.find(':');
    if (colon != std::string::npos) {
        arg_text = kind_text.substr(colon + 1);
        kind_text = kind_text.substr(0, colon);
    }
    long number;
    if (kind_text == "silent") {
        f.kind = fault_silent;
    } else if (kind_text == "exception") {
        f.kind = fault_exception;
        f.arg = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    } else if (kind_text == "badcrc") {
        f.kind = fault_badcrc;
    } else if (kind_text == "late") {
        f.kind = fault_late;
        f.arg = 1050;
    } else if (kind_text == "garbage") {
        f.kind = fault_garbage;
    } else {
        return "error: unknown fault " + kind_text;
    }
    // Without an argument, or with an empty one as in "late:", the default set above stays.
    if (!arg_text.empty()) {
        if (!parse_int(arg_text, number))
            return "error: bad fault argument";
        f.arg = (int)number;
    }
    if (!parse_int(count_text, number))
        return "error: bad count";
    f.remaining = (int)number;
    if (in >> slave_text) {
        if (!parse_int(slave_text, number))
            return "error: bad slave";
        f.slave = (int)number;
    }
    if (in >> addr_text) {
        if (!parse_int(addr_text, number))
            return "error: bad address";
        f.addr = (int)number;
    }
    sim.faults.push_back(f);
    return "ok";
}

// The rest of the line is kept unparsed, so the command may be another "after". It is not checked
// here, and an error it gives when it runs is not reported.
std::string run_after(std::istringstream &in)
{
    std::string slave_text, addr_text, n_text;
    long slave, addr, n;
    if (!(in >> slave_text >> addr_text >> n_text) || !parse_int(slave_text, slave) || !parse_int(addr_text, addr) ||
        !parse_int(n_text, n))
        return "error: after SLAVE ADDR N COMMAND...";
    std::string rest;
    std::getline(in, rest);
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "error: after needs a command";
    sim.triggers.push_back({(int)slave, (int)addr, (int)n, rest.substr(start)});
    return "ok";
}

// Runs one line, either from standard input or from a trigger. An empty result, given for a blank
// line, tells main() to print no reply.
std::string run_command(const std::string &line)
{
    std::istringstream in(line);
    std::string word;
    if (!(in >> word))
        return "";
    if (word == "set" || word == "float" || word == "u32")
        return run_set(in, word);
    if (word == "fault")
        return run_fault(in);
    if (word == "after")
        return run_after(in);
    if (word == "clear") {
        sim.faults.clear();
        sim.triggers.clear();
        return "ok";
    }
    if (word == "pace") {
        std::string on;
        in >> on;
        // Any word but "on", or none, switches pacing off.
        sim.pace = on == "on";
        return "ok";
    }
    // Without two valid numbers the total is given. The total includes requests for unknown
    // slaves, which the block counts leave out.
    if (word == "requests") {
        // requests [SLAVE ADDR]: how many requests were seen, in all or of one block
        std::string slave_text, addr_text;
        long slave, addr;
        if (in >> slave_text >> addr_text && parse_int(slave_text, slave) && parse_int(addr_text, addr))
            return "ok " + std::to_string(sim.block_requests[key((int)slave, (int)addr)]);
        return "ok " + std::to_string(sim.requests);
    }
    // Sets the end of the step from now, so a second command replaces the first and 0 ends a
    // running step. Only demo_update() looks at it; without --demo the command is accepted and
    // changes no register.
    if (word == "step") {
        // step SECONDS: the demo house's voltages rise by about 8 % for a while
        std::string seconds_text;
        long seconds;
        if (!(in >> seconds_text) || !parse_int(seconds_text, seconds))
            return "error: step SECONDS";
        timeval now;
        gettimeofday(&now, nullptr);
        sim.step_until = (double)now.tv_sec + now.tv_usec / 1e6 + (double)seconds;
        return "ok";
    }
    if (word == "surge") {
        // surge PHASE VOLTS SECONDS: one phase of the demo house near VOLTS for a while
        std::string phase_text, volts_text, seconds_text;
        long phase, seconds;
        float volts;
        if (!(in >> phase_text >> volts_text >> seconds_text) || !parse_int(phase_text, phase) || phase < 1 ||
            phase > 3 || !parse_float(volts_text, volts) || !parse_int(seconds_text, seconds))
            return "error: surge PHASE(1-3) VOLTS SECONDS";
        timeval now;
        gettimeofday(&now, nullptr);
        // Phases are 1 to 3 in the command and 0 to 2 as an index.
        sim.surge_phase = (int)phase - 1;
        sim.surge_v = volts;
        sim.surge_until = (double)now.tv_sec + now.tv_usec / 1e6 + (double)seconds;
        return "ok";
    }
    if (word == "trip") {
        // trip SECONDS: the demo house's inverter stops feeding for a while
        std::string seconds_text;
        long seconds;
        if (!(in >> seconds_text) || !parse_int(seconds_text, seconds))
            return "error: trip SECONDS";
        timeval now;
        gettimeofday(&now, nullptr);
        sim.trip_until = (double)now.tv_sec + now.tv_usec / 1e6 + (double)seconds;
        return "ok";
    }
    if (word == "ping")
        return "ok";
    return "error: unknown command " + word;
}

// served: the registers of a reply, logged after the outcome (" regs=HHHH,HHHH")
// so that a test can tell which values each request was given.
void log_request(int slave, int fn, int addr, int nb, const char *outcome, const std::vector<uint16_t> &served = {})
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    localtime_r(&tv.tv_sec, &local);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    std::string regs;
    for (size_t n = 0; n < served.size(); n++) {
        char word[16];
        snprintf(word, sizeof word, "%s%04x", n == 0 ? " regs=" : ",", served[n]);
        regs += word;
    }
    fprintf(sim.log, "%s.%06ld slave=%d fn=%d addr=%d nb=%d -> %s%s\n", when, (long)tv.tv_usec, slave, fn, addr, nb,
            outcome, regs.c_str());
    // Flushed line by line so that a test reading the log sees a request as soon as it is logged.
    fflush(sim.log);
}

// Like a real line: the request, the 3.5-character gap and the reply take
// their time at 9600 baud (11 bits a character for 8E1, 10 for 8N1).
void pace_reply(int slave, size_t reply_len)
{
    if (!sim.pace)
        return;
    double bits = slave == meter_slave ? 11.0 : 10.0;
    // A read of two registers has a 9-byte reply: (8 + 3.5 + 9) * 11 / 9600 is about 23 ms for the
    // meter. The longest reply, 255 bytes, takes about 0.31 s, so the time fits in the nanoseconds
    // field, which must stay below one second.
    double seconds = (request_len + 3.5 + (double)reply_len) * bits / line_baud;
    timespec ts{0, (long)(seconds * 1e9)};
    // A signal cuts the sleep short and leaves the rest in ts; the loop sleeps on, so a reply
    // keeps its timing.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Takes the frame without its CRC, and by value, since the CRC is appended to this copy. A write
// error other than an interruption drops the rest of the reply.
void write_frame(int fd, std::vector<uint8_t> frame, bool bad_crc)
{
    uint16_t crc = crc16(frame.data(), frame.size());
    // Flipping every bit gives a checksum that cannot equal the right one.
    if (bad_crc)
        crc ^= 0xFFFF;
    // Modbus RTU sends the low byte of the CRC first, unlike the register values.
    frame.push_back((uint8_t)(crc & 0xFF));
    frame.push_back((uint8_t)(crc >> 8));
    const uint8_t *p = frame.data();
    size_t left = frame.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= (size_t)n;
    }
}

const s_fault *take_fault(int slave, int addr)
{
    for (s_fault &f : sim.faults) {
        if (f.remaining > 0 && (f.slave == 0 || f.slave == slave) && (f.addr < 0 || f.addr == addr)) {
            f.remaining--;
            return &f;
        }
    }
    return nullptr;
}

// With N = 3 the count goes 3, 2, 1, 0 over three requests and the command runs on the fourth,
// before its reply is built. The loop goes by index and checks the size each time because the
// command may itself add or clear triggers.
void fire_triggers(int slave, int addr)
{
    for (size_t n = 0; n < sim.triggers.size();) {
        s_trigger &t = sim.triggers[n];
        if (t.slave == slave && t.addr == addr) {
            if (t.remaining == 0) {
                // Copied and erased before it runs: erasing ends the life of t, and the command
                // may change the list. The next trigger then stands at n, hence the continue
                // without n++.
                std::string command = t.command;
                sim.triggers.erase(sim.triggers.begin() + (long)n);
                run_command(command);
                continue;
            }
            t.remaining--;
        }
        n++;
    }
}

// Expects eight bytes whose CRC main() has checked. The order is the rule here: demo values, then
// triggers, then faults, then the registers. A command run by a trigger thus still affects this
// very reply, whether it sets a register over the demo's value or queues a fault.
void answer(int fd, const uint8_t *req)
{
    int slave = req[0];
    int fn = req[1];
    int addr = (req[2] << 8) | req[3];
    int nb = (req[4] << 8) | req[5];
    sim.requests++;

    if (slave != meter_slave && slave != inverter_slave) {
        log_request(slave, fn, addr, nb, "no such slave");
        return;
    }
    sim.block_requests[key(slave, addr)]++;
    if (sim.demo)
        demo_update();
    fire_triggers(slave, addr);

    std::vector<uint8_t> frame{(uint8_t)slave};
    // Taken after the triggers have run, as they may add to sim.faults and so move its entries.
    // Nothing changes that list from here to the end of the method.
    const s_fault *fault = take_fault(slave, addr);
    if (fault != nullptr && fault->kind == fault_silent) {
        log_request(slave, fn, addr, nb, "silent");
        return;
    }
    if (fault != nullptr && fault->kind == fault_garbage) {
        log_request(slave, fn, addr, nb, "garbage");
        static const uint8_t junk[] = {0x5A, 0xA5, 0x00, 0xFF, 0x13};
        pace_reply(slave, sizeof junk);
        write(fd, junk, sizeof junk);
        return;
    }

    // The first reason found decides: a fault, then the function, the count, and last the
    // registers. One absent register refuses the whole read: with the defaults, three registers
    // from 34 on the meter fail because 36 has no value.
    int exception = 0;
    if (fault != nullptr && fault->kind == fault_exception)
        exception = fault->arg;
    else if (fn != MODBUS_FC_READ_HOLDING_REGISTERS)
        exception = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    else if (nb < 1 || nb > max_read_count)
        exception = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    else
        for (int n = 0; n < nb && exception == 0; n++)
            if (sim.regs.find(key(slave, addr + n)) == sim.regs.end())
                exception = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;

    // Stays empty for an exception, and the log line then has no "regs=" part.
    std::vector<uint16_t> served;
    if (exception != 0) {
        // The high bit marks an exception reply: function 3 comes back as 0x83, followed by the
        // code alone.
        frame.push_back((uint8_t)(fn | 0x80));
        frame.push_back((uint8_t)exception);
    } else {
        frame.push_back((uint8_t)fn);
        frame.push_back((uint8_t)(nb * 2));
        for (int n = 0; n < nb; n++) {
            // The check above found the whole range, so this lookup does not create new registers.
            uint16_t v = sim.regs[key(slave, addr + n)];
            served.push_back(v);
            frame.push_back((uint8_t)(v >> 8));
            frame.push_back((uint8_t)(v & 0xFF));
        }
    }

    bool bad_crc = fault != nullptr && fault->kind == fault_badcrc;
    if (fault != nullptr && fault->kind == fault_late) {
        // Split because the nanoseconds must stay below one second: 1050 ms is 1 s and 50000000
        // ns. The values were collected before the wait, so a late reply carries those of the time
        // of the request. Commands and further requests wait meanwhile.
        timespec ts{fault->arg / 1000, (long)(fault->arg % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    // An exception is named first: a bad request that also meets a badcrc or late fault is logged
    // as "exception", though the fault still takes effect.
    const char *outcome = exception != 0                       ? "exception"
                          : bad_crc                            ? "bad crc"
                          : fault && fault->kind == fault_late ? "late"
                                                               : "ok";
    log_request(slave, fn, addr, nb, outcome, served);
    // The two bytes are the CRC, which write_frame() adds later.
    pace_reply(slave, frame.size() + 2);
    write_frame(fd, frame, bad_crc);
}

void usage()
{
    fprintf(stderr, "usage: kwharvest-sim --link PATH [--pace] [--demo [--noon]] [--log FILE]\n"
                    "  Creates a pseudo terminal, links its device at PATH and answers Modbus RTU\n"
                    "  read-holding-registers requests as the meter (slave 2) and inverter (slave 3).\n"
                    "  --pace  answer at the pace of a real 9600 baud line\n"
                    "  --demo  let the values move like a real house's\n"
                    "  --noon  with --demo: the sun stands as at noon whatever the hour\n"
                    "  --log   write the request log to FILE (default: standard error)\n"
                    "Commands on standard input, one a line, each answered \"ok\" or \"error: ...\":\n"
                    "  set SLAVE ADDR V...        16-bit registers from ADDR on\n"
                    "  float SLAVE ADDR F...      floats, high word first (nan, inf, -inf too)\n"
                    "  u32 SLAVE ADDR V...        32-bit integers, high word first\n"
                    "  fault KIND[:ARG] N [SLAVE [ADDR]]\n"
                    "                             the next N matching requests: silent, exception[:CODE],\n"
                    "                             badcrc, late[:MS] (default 1050) or garbage\n"
                    "  after SLAVE ADDR N CMD...  run CMD once N more requests of that block were answered\n"
                    "  clear                      drop pending faults and after-commands\n"
                    "  pace on|off                line pacing\n"
                    "  requests [SLAVE ADDR]      requests seen, in all or of one block\n"
                    "  step SECONDS               with --demo: voltages about 8 %% up for SECONDS\n"
                    "  surge PHASE VOLTS SECONDS  with --demo: phase 1-3 near VOLTS for SECONDS\n"
                    "  trip SECONDS               with --demo: the inverter feeds nothing for SECONDS\n"
                    "  ping\n");
}

} // namespace

// Sets up the terminal, link, signals and registers, then serves commands and requests in one loop
// until SIGINT or SIGTERM. Returns 2 for wrong arguments and 1 when the setup fails.
int main(int argc, char **argv)
{
    const char *link_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--link") == 0 && i + 1 < argc) {
            link_path = argv[++i];
        } else if (strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        } else if (strcmp(argv[i], "--pace") == 0) {
            sim.pace = true;
        } else if (strcmp(argv[i], "--demo") == 0) {
            sim.demo = true;
        } else if (strcmp(argv[i], "--noon") == 0) {
            sim.noon = true;
        } else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            sim.log = fopen(argv[++i], "a");
            if (sim.log == nullptr) {
                perror("kwharvest-sim: log file");
                return 1;
            }
        } else {
            usage();
            return 2;
        }
    }
    if (link_path == nullptr) {
        usage();
        return 2;
    }

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("kwharvest-sim: pseudo terminal");
        return 1;
    }
    const char *slave_name = ptsname(master);
    // Holding the slave side open keeps the master readable while the daemon
    // has the device closed between its cycles.
    int slave_fd = slave_name != nullptr ? open(slave_name, O_RDWR | O_NOCTTY) : -1;
    if (slave_fd < 0) {
        perror("kwharvest-sim: slave side");
        return 1;
    }
    termios tio;
    tcgetattr(slave_fd, &tio);
    // Raw mode keeps the terminal from treating binary data as text. Otherwise replies would be
    // echoed back to the master as if they were requests, and bytes such as 0x03, the function
    // code, would act as control characters.
    cfmakeraw(&tio);
    tcsetattr(slave_fd, TCSANOW, &tio);

    // symlink() fails if the path exists, for example as a link left by a run that was killed.
    unlink(link_path);
    if (symlink(slave_name, link_path) != 0) {
        perror("kwharvest-sim: link");
        return 1;
    }

    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A reply to a test that has closed its end of the pipe then fails as a write error and does
    // not end the process.
    signal(SIGPIPE, SIG_IGN);

    srand((unsigned)time(nullptr));
    load_defaults();
    // Printed once the link and the registers are in place, so a test can wait for this line
    // before it opens the device. The flush matters because output to a pipe is buffered.
    printf("ready %s\n", slave_name);
    fflush(stdout);

    std::vector<uint8_t> pending;
    timeval pending_since{};
    bool stdin_open = true;
    std::string command_line;

    while (!stop_requested) {
        pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // After end of file standard input would be reported ready at once every time, and the
        // loop would spin; so it is left out of the poll.
        int nfds = stdin_open ? 2 : 1;
        int ready = poll(fds, (nfds_t)nfds, stale_frame_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            perror("kwharvest-sim: poll");
            break;
        }

        // Commands first: one written before a request is in force for it.
        if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buf[4096];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                // The simulator goes on answering requests without a command source.
                stdin_open = false;
            } else {
                command_line.append(buf, (size_t)n);
                size_t eol;
                // A read may bring several lines or part of one. Each complete line is run and
                // answered in order, and the remainder waits for its newline.
                while ((eol = command_line.find('\n')) != std::string::npos) {
                    std::string reply = run_command(command_line.substr(0, eol));
                    command_line.erase(0, eol + 1);
                    if (!reply.empty()) {
                        printf("%s\n", reply.c_str());
                        fflush(stdout);
                    }
                }
            }
        }

        if (fds[0].revents & POLLIN) {
            uint8_t buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                // The age counts from the first byte of an empty buffer, not from the latest one.
                if (pending.empty())
                    gettimeofday(&pending_since, nullptr);
                pending.insert(pending.end(), buf, buf + n);
            }
        }

        // The CRC alone marks where a request begins. With one stray byte in front of a request
        // the first eight bytes fail, one is dropped, and the next eight match. At most seven
        // bytes are left afterwards.
        while (pending.size() >= (size_t)request_len) {
            uint16_t crc = crc16(pending.data(), request_len - 2);
            if (pending[6] == (crc & 0xFF) && pending[7] == (crc >> 8)) {
                answer(master, pending.data());
                pending.erase(pending.begin(), pending.begin() + request_len);
            } else {
                pending.erase(pending.begin()); // resynchronise on the next byte
            }
            // answer() may have slept for a second or more. Without a new start the bytes left
            // over would look stale at once and the beginning of the next request would be lost.
            gettimeofday(&pending_since, nullptr);
        }

        if (!pending.empty()) {
            timeval now;
            gettimeofday(&now, nullptr);
            // The microsecond part may be negative and still adds up: from 5.950 s to 6.100 s is
            // 1000 - 850 = 150 ms, which is over the limit.
            long age_ms = (now.tv_sec - pending_since.tv_sec) * 1000 + (now.tv_usec - pending_since.tv_usec) / 1000;
            if (age_ms > stale_frame_ms)
                pending.clear();
        }
    }

    unlink(link_path);
    close(slave_fd);
    close(master);
    return 0;
}
