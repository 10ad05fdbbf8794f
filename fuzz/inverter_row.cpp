// The inverter's row formatting and its line-protocol line, for any register
// values and any value type: no overflow of the 32-byte value text, the
// value text is empty or a valid JSON value, and the line is one complete
// line-protocol line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>

#include <nlohmann/json.hpp>

#include "influx_schema.hpp"
#include "inverter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 7)
        return 0;
    static const int32_t scales[] = {1, 10, 100, 1000};
    const uint16_t reg[2] = {(uint16_t)(data[0] << 8 | data[1]), (uint16_t)(data[2] << 8 | data[3])};
    uint8_t row_pick = data[4];
    uint8_t type_pick = data[5];
    uint8_t scale_pick = data[6];

    // A row of the table, or one of any type and a table scale.
    t_mb_reg row = mbReg[row_pick % mb_reg_count];
    if (row_pick >= 128) {
        row.type = (regtype)(type_pick % 9);
        row.num_reg = 1 + type_pick / 128;
        row.scale = scales[scale_pick % 4];
    }

    char str_buf[str_buf_size + 1];
    memset(str_buf, 0, str_buf_size);
    str_buf[str_buf_size] = 0x7F; // must survive
    print_sun_row(row, reg, str_buf);
    if (str_buf[str_buf_size] != 0x7F || memchr(str_buf, '\0', str_buf_size) == nullptr)
        abort();
    if (str_buf[0] != '\0' && !nlohmann::json::accept(str_buf))
        abort();

    static influx_batch batch;
    influx_batch_init(&batch, 1700000000);
    influx_add_sun_register(&batch, row.reg_id, reg);
    bool mapped = strcmp(row.reg_id, "U_A") != 0 && strcmp(row.reg_id, "U_B") != 0 && strcmp(row.reg_id, "U_C") != 0;
    if (!mapped) {
        if (batch.failed != 1 || batch.length != 0)
            abort();
        return 0;
    }
    static const std::regex line(
        "[a-z_]+(,[a-z_]+=[a-z_0-9]+)* [a-z_0-9]+=(-?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?|[0-9]+i) "
        "1700000000\n");
    if (batch.failed || !std::regex_match(batch.data, line))
        abort();
    return 0;
}
