#!/usr/bin/env bash
# Mutation testing: each mutant below is one small fault put into a scratch
# copy of the sources; the copy is built and the tests that should catch the
# fault run. A mutant the tests let through ("SURVIVED") means a fault the
# suite cannot see. Not part of tools/test.sh: a full run takes about an hour.
#   tools/mutate.sh [id...]       all mutants, or only those named
# Needs what tools/test.sh needs. Leaves its copy and build in build/mutate.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build/mutate
src=$work/src-copy

# id @ file @ perl substitution, applied once to the whole file @ ctest -R regex of the tests to run
mutants=$(cat <<'EOF'
meter-parity-none@src/modbus_io.cpp@s/open_rtu_context\("ORNO", 'E'/open_rtu_context("ORNO", 'N'/@EachDeviceGetsItsOwnLineSettings
connect-unbounded@src/influx_client.cpp@s/wait_ready_or_stop\(sock, POLLOUT, deadline_ms,/wait_ready_or_stop(sock, POLLOUT, INT64_MAX,/@FullAcceptQueue
mqtt-retained@src/mqtt_publisher.cpp@s/text, 0, false\)/text, 0, true)/@BrokerFixture
energy-spike-written@src/meter.cpp@s/valid_W && read_W && !s.spike_W/valid_W \&\& read_W/@SpikeOfAnyQuantity
frequency-spike-written@src/meter.cpp@s/valid_F && read_F && !s.spike_F/valid_F \&\& read_F/@SpikeOfAnyQuantity
status-line-past-511@src/influx_client.cpp@s/!holds_crlf\(resp, \*resp_len\) \|\| //@StatusLineDecidesTheResult
frequency-limits-swapped@src/meter.cpp@s/freq_min = 47.0f, freq_max = 53.0f/freq_min = 53.0f, freq_max = 47.0f/@MeterFixture|SimFixture
current-limit-low@src/meter.cpp@s/current_max = 63.0f/current_max = 6.3f/@MeterFixture
no-flush-before-read@src/modbus_io.cpp@s/modbus_flush\(ctx\);(\n\n\s*\/\/ The monotonic clock)/$1/@LateReplyIsNotTakenAsTheNextAnswer
wrong-inverter-slave@src/settings.hpp@s/SUN2000_SLAVE = 3/SUN2000_SLAVE = 4/@InverterFixture.FullCycle
ring-off-by-one@src/meter.cpp@s/% ring_size;/% (ring_size - 1);/@VoltageRings
lost-read-flag@src/meter.cpp@s/if \(read_flag && all_valid/if (all_valid/@MeterFixture
wrong-topic@src/mqtt_publisher.cpp@s{"/energy/orno/I"}{"/energy/orno/i"}@BrokerFixture
spike-band-wide@src/meter.cpp@s/\(double\)ref \* 1.8/(double)ref * 2.8/@SpikeFilter
spool-holds-400@src/influx_spool.cpp@s/if \(http_status == 400 \|\| http_status == 422\) \{/if (http_status == 422) {/@FailedPostIsHeldOrDropped
spool-replay-too-big@src/spool_ring.cpp@s/if \(\*used \+ len > room\)/if (*used + len > room \/ 2)/@ReplayIsOneRequest
spool-no-crc-check@src/spool_disk.cpp@s/ && crc32_of\(body, r.length\) == r.crc;/;/@FlippedBitCostsOnlyItsRecord
spool-drops-newest@src/spool_ring.cpp@s/ring_pop\(&gone\);/mem_batches = mem_batches;/@FullMemorySpool
silent-probe-two@src/modbus_io.cpp@s/if \(probe && timeouts == 1\)/if (probe \&\& timeouts == 2)/@SilentInverter
window-on-wall-clock@src/kwharvest.cpp@s/int64_t now = monotonic_seconds\(\);/int64_t now = time(nullptr);/@FastEpisode|WallClock
receive-deadline-per-call@src/influx_client.cpp@s/if \(arm_timeout\(link.sock, SO_RCVTIMEO, deadline_ms\) != 0\)/if (false)/@SlowPeers
token-tab-allowed@src/settings.cpp@s/if \(\*c < 0x20 \|\| \*c == 0x7F\)/if (*c < 0x09 || *c == 0x7F)/@TokenWithAControlByte
ha-text-template-no-else@src/ha_discovery.cpp@s/\{%% else %%\}\{\{ this.state \}\}//@DiscoveryConfigs
no-will@src/mqtt_publisher.cpp@s/^\s*mosquitto_will_set\(.*//m@AvailabilityFollowsTheDaemon
query-not-encoded@src/influx_client.cpp@s/\*c == '~';/*c == '~' || *c == '\/' || *c == ' ';/@RuntimeSettings
no-wait-before-send@src/inverter.cpp@s/unsigned remaining = 1;/unsigned remaining = 0;/@InverterKeepsItsPauses
short-block-pause@src/meter.cpp@s/"voltages", 100000\}/"voltages", 1000}/@MeterBlocksKeepTheirPauses
tls-no-host-check@src/tls_client.cpp@s/: X509_VERIFY_PARAM_set1_host\(param, host, 0\)/: 1/@Tls.BrokerThatCannot|Tls.StoreThatCannot
tls-fault-every-time@src/tls_client.cpp@s/if \(strcmp\(peer->fault, fault\) == 0\)\n\s*return;//@Tls.StoreThatCannot
tls-handshake-unbounded@src/tls_client.cpp@s/wait_ready_or_stop\(SSL_get_fd\(ssl\), events, deadline_ms,/wait_ready_or_stop(SSL_get_fd(ssl), events, INT64_MAX,/@Tls.StoreThatCannot
mqtt-tls-thread-ends@src/mqtt_publisher.cpp@s/(tls_attempt result = mqtt_tls_attempt\(false, fault, sizeof fault\);)/$1 if (result == attempt_tls_fault) { tls_report_fault(&mqtt_tls_peer, fault); return nullptr; }/@Tls.CertificatesThatStop
tls-resume-unbounded@src/tls_client.hpp@s/tls_resume_limit_ms = 4000/tls_resume_limit_ms = 3600000/@Tls.CertificatesThatStop
spool-replay-refused-kept@src/influx_spool.cpp@s/consume\(plan\);\n(\s*)stats.dropped \+= plan.total_batches;/stats.dropped += plan.total_batches;/@ReplayRefusedForGood
spool-directory-order@src/spool_disk.cpp@s/std::sort\(found.items, found.items \+ found.count\);//@OldestFirstWhatever
spool-memory-halved@src/spool_ring.hpp@s/256 \* 1024/128 * 1024/@FullMemorySpool
port-65535-refused@src/settings.cpp@s/1, 65535, "a port number"/1, 65534, "a port number"/@EdgeValuesOfASetting
token-bare-cr@src/settings.cpp@s/if \(\*c < 0x20 \|\| \*c == 0x7F\)/if ((*c < 0x20 \&\& *c != 0x0D) || *c == 0x7F)/@TokenWithAControlByte
online-not-retained@src/mqtt_publisher.cpp@s/\(int\)strlen\(text\), text, 1, true\)/(int)strlen(text), text, 1, online ? false : true)/@AvailabilityFollowsTheDaemon
store-host-ignored@src/influx_client.cpp@s/inet_addr\(current_store_address\(\)\)/inet_addr("127.0.0.1")/@RuntimeSettingsReplace
damaged-record-cuts-file@src/spool_disk.cpp@s/off_t next = scan_records\(fd, from, size, size, true\);/off_t next = size;/@DamagedRecordCostsOnlyItself
unchecked-length-followed@src/spool_disk.cpp@s/&& r.head_sound \? record_end\(r\) : at \+ 1/? record_end(r) : at + 1/@FlippedBitCostsOnlyItsRecord
header-check-ignored@src/spool_disk.cpp@s/ \|\| crc32_of\(&h, head_checked_bytes\) != h.head_crc//@FlippedBitCostsOnlyItsRecord
skipped-damage-drops-the-rest@src/spool_disk.cpp@s/at = part.read_to = next;/at = part.read_to = segs[n].size;/@UnrepairableDamage|SecondDamagedFile
replay-never-shrinks@src/influx_spool.cpp@s/replay_limit = std::max\(replay_limit \/ 2, spool_replay_least\);//@ReplayShrinks
mqtt-tls-start-unbounded@src/mqtt_publisher.cpp@s/if \(monotonic_ms\(\) >= deadline\) \{/if (false) {/@Tls.BrokerThatCannot
ha-configs-first-connection-only@src/mqtt_publisher.cpp@s/mosquitto_subscribe\(client, nullptr, topic, 1\);\n(\s*)ha_publish_configs\(client\);/mosquitto_subscribe(client, nullptr, topic, 1);\n$1if (stats.broker_connections == 1) ha_publish_configs(client);/@DiscoveryConfigsAreSentAgain
ha-subscribe-first-connection-only@src/mqtt_publisher.cpp@s/(\s*)mosquitto_subscribe\(client, nullptr, topic, 1\);/$1if (stats.broker_connections == 1) mosquitto_subscribe(client, nullptr, topic, 1);/@DiscoveryConfigsAreSentAgain
store-no-sni@src/tls_client.cpp@s/SSL_set_tlsext_host_name\(ssl, host\);/(void)0;/@TlsStore.StoreNamedByAName
tls-answer-deadline-per-call@src/influx_client.cpp@s/return tls_recv\(link.ssl, buf, size, deadline_ms\);/return tls_recv(link.ssl, buf, size, influx_deadline_ms(io_timeout_ms));/@TlsStore.AnswerTrickled
fault-never-shown-again@src/fault_filter.cpp@s/if \(now_ms - f.shown_ms >= \(int64_t\)console_fault_quiet_s \* 1000\)/if (false)/@FaultFilter
EOF
)

mkdir -p "$work"
rm -rf "$src"
mkdir -p "$src"
# -m: the copy's files are newer than any object of an earlier run, so all is rebuilt.
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xmf -
tools/install-deps.sh
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKWHARVEST_BUILD_TESTS=ON >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null

survivors=()
killed=0
while IFS='@' read -r id file subst tests; do
    [ -n "$id" ] || continue
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$id"; then continue; fi
    cp "$src/$file" "$work/original"
    perl -0777 -pi -e "$subst" "$src/$file"
    if cmp -s "$src/$file" "$work/original"; then
        echo "NOT APPLIED  $id: the substitution matched nothing in $file"
        survivors+=("$id (not applied)")
        continue
    fi
    if ! cmake --build "$work/build" -j "$(nproc)" >"$work/build.log" 2>&1; then
        echo "killed       $id (does not build)"
        killed=$((killed + 1))
    elif ctest --test-dir "$work/build" -R "$tests" --timeout 300 -j 2 >"$work/$id.log" 2>&1; then
        echo "SURVIVED     $id (tests: $tests)"
        survivors+=("$id")
    else
        echo "killed       $id"
        killed=$((killed + 1))
    fi
    cp "$work/original" "$src/$file"
done <<< "$mutants"
cmake --build "$work/build" -j "$(nproc)" >/dev/null

echo "mutants killed: $killed, survived: ${#survivors[@]}"
for s in "${survivors[@]}"; do echo "  survivor: $s"; done
[ ${#survivors[@]} -eq 0 ]
