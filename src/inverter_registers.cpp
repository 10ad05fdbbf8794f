#include "inverter_registers.hpp"

// Polling order. The three phase-voltage rows are read as one block before
// the walk, which skips them.
t_mb_reg mbReg[mb_reg_count] = {
    {"Start", 32091, 2, "Startup time", 1, rgData, "s", "info", "hold", {}},
    {"Shutdown", 32093, 2, "Shutdown time", 1, rgData, "s", "info", "hold", {}},
    {"Time", 40000, 2, "Current time", 1, rgData, "s", "info", "hold", {}},
    {"State1", 32000, 1, "Status 1", 1, rgB16, "", "stat", "hold", {}},
    {"Alarm1", 32008, 1, "Alarm 1", 1, rgB16, "", "stat", "hold", {}},
    {"Status", 32089, 1, "Device status", 1, rgU16, "", "stat", "hold", {}},
    {"Fault", 32090, 1, "Fault code", 1, rgU16, "", "stat", "hold", {}},
    {"PV_P", 32064, 2, "Input power", 1000, rgI32, "kW", "data", "hold", {}},
    {"U_A", 32069, 1, "Phase Voltage A", 10, rgU16, "V", "data", "hold", {}},
    {"U_B", 32070, 1, "Phase Voltage B", 10, rgU16, "V", "data", "hold", {}},
    {"U_C", 32071, 1, "Phase Voltage C", 10, rgU16, "V", "ext", "hold", {}},
    {"P_peak", 32078, 2, "Peak Power", 1000, rgI32, "kW", "data", "hold", {}},
    {"P_active", 32080, 2, "Active power", 1000, rgI32, "kW", "data", "hold", {}},
    {"P_reactive", 32082, 2, "Reactive power", 1000, rgI32, "kVar", "data", "hold", {}},
    {"Frequency", 32085, 1, "Grid frequency", 100, rgU16, "Hz", "data", "hold", {}},
    {"Temp", 32087, 1, "Internal temperature", 10, rgI16, "°C", "data", "hold", {}},
    {"P_accum", 32106, 2, "Accumulated energy yield", 100, rgU32, "kWh", "data", "hold", {}},
    {"P_daily", 32114, 2, "Daily energy yield", 100, rgU32, "kWh", "data", "hold", {}},
};
