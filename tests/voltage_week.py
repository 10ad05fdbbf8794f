#!/usr/bin/python3
"""A week of the daemon's voltage record, as a house with a PV system lives it.

Writes voltage-<ISO week>.csv files as the daemon does: the week's 1,008
10-minute intervals per phase, a high noon on L1 each day (the PV export
raising the voltage), an evening load on L3, a restart with an incomplete
interval and a missing one, the moving mean over 253 V on two days and the
inverter's trip on the second. The samples are modelled every 10 s; the
means, minima, maxima and the moving mean's crossings come from them as the
daemon computes them.

  tests/voltage_week.py DIR [--week 2026-W51] [--tags house=h042] [--nominal 230]
"""

import argparse
import datetime as dt
import math
import os
import random

STEP = 10  # seconds between modelled samples
ZONE = dt.timezone(dt.timedelta(hours=1), "CET")


def week_bounds(week):
    year, number = week.split("-W")
    monday = dt.date.fromisocalendar(int(year), int(number), 1)
    start = dt.datetime(monday.year, monday.month, monday.day, tzinfo=ZONE)
    return int(start.timestamp()), int((start + dt.timedelta(days=7)).timestamp())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dir")
    ap.add_argument("--week", default="2026-W51")
    ap.add_argument("--tags", default="house=h042")
    ap.add_argument("--nominal", type=float, default=230.0)
    ap.add_argument("--interval", type=int, default=600)
    args = ap.parse_args()
    rnd = random.Random(51)
    start, end = week_bounds(args.week)
    interval = args.interval
    scale = args.nominal / 230.0
    # Each day's noon rise on L1 (V at its peak, 13:00) and clouds.
    peaks = [15.0, 19.0, 12.0, 27.5, 25.0, 8.0, 17.0]
    trip_day = 4  # Friday: the inverter stops on the second event
    off = (start + 86400 + 3 * 3600 + 840, start + 86400 + 3 * 3600 + 2160)  # Tuesday: stopped 03:14, back 03:36

    def voltage(phase, t, tripped, limited):
        local = dt.datetime.fromtimestamp(t, ZONE)
        hour = local.hour + local.minute / 60 + local.second / 3600
        day = local.weekday()
        if phase == 0:
            sun = max(0.0, math.cos((hour - 13.0) / 3.6 * math.pi / 2)) if 9.4 < hour < 16.6 else 0.0
            rise = peaks[day] * sun ** 1.5 * (0.92 + 0.08 * math.sin(t / 900.0))
            if tripped:
                rise = 0.25 * rise
            elif limited:  # back from the trip, the inverter holds its output down for the day
                rise = 0.8 * rise
            return 231.0 + rise - 2.5 * math.exp(-((hour - 19.5) / 1.5) ** 2)
        if phase == 1:
            sun = max(0.0, math.cos((hour - 13.0) / 3.6 * math.pi / 2)) if 9.4 < hour < 16.6 else 0.0
            return 229.5 + 0.25 * peaks[day] * sun - 3.0 * math.exp(-((hour - 19.0) / 1.2) ** 2)
        evening = 11.0 if day < 5 else 15.0
        return 230.2 - evening * math.exp(-((hour - 19.0) / 1.3) ** 2) - 3.0 * math.exp(-((hour - 7.5) / 0.8) ** 2)

    lines = []
    window = [[], [], []]  # the moving mean's samples: (t, v)
    above = [False, False, False]
    trip_at = back_at = None
    acc = [[], [], []]
    for t in range(start + STEP, end + 1, STEP):
        if off[0] < t <= off[1]:  # the daemon stopped
            window = [[], [], []]
        else:
            tripped = trip_at is not None and t > trip_at and (back_at is None or t <= back_at)
            limited = back_at is not None and t > back_at and t - back_at < 6 * 3600
            sample = [voltage(p, t, tripped, limited) * scale + rnd.gauss(0, 0.45) for p in range(3)]
            for p in range(3):
                acc[p].append(sample[p])
                window[p].append((t, sample[p]))
                while window[p][0][0] <= t - interval:
                    window[p].pop(0)
                if len(window[p]) < interval // STEP:
                    continue
                mean = sum(v for _, v in window[p]) / len(window[p])
                upper, back = 1.1 * args.nominal, 1.1 * args.nominal - 0.5
                if not above[p] and mean > upper:
                    above[p] = True
                    lines.append((t, f"{t},upper_start,L{p + 1},{mean:.2f},,,,,,"))
                    day = dt.datetime.fromtimestamp(t, ZONE).weekday()
                    if p == 0 and day == trip_day and trip_at is None:
                        trip_at = t + 140
                elif above[p] and mean <= back:
                    above[p] = False
                    lines.append((t, f"{t},upper_end,L{p + 1},{mean:.2f},,,,,,"))
            if trip_at is not None and t == trip_at:
                mean_l1 = sum(v for _, v in window[0]) / len(window[0])
                lines.append((t, f"{t},trip,,,,,,,4.850,pv=4.912 L1={sample[0]:.1f} L2={sample[1]:.1f} "
                                 f"L3={sample[2]:.1f} mean_L1={mean_l1:.2f} state1=512 alarm1=0 status=512 fault=0"))
                back_at = t + 420
            if back_at is not None and t == back_at:
                lines.append((t, f"{t},trip_end,,,,,,,{back_at - trip_at},"))
        if (t - start) % interval == 0:
            covered = len(acc[0]) * STEP
            # Complete: at least half covered, and not the interval the daemon started again in.
            complete = 1 if 2 * covered >= interval and not t - interval < off[1] <= t else 0
            for p in range(3):
                if acc[p]:
                    m = sum(acc[p]) / len(acc[p])
                    lines.append((t + 0.5, f"{t},interval,L{p + 1},{m:.2f},{min(acc[p]):.2f},{max(acc[p]):.2f},"
                                           f"{covered},{complete},,"))
            acc = [[], [], []]
    lines.sort(key=lambda x: x[0])
    begin = dt.datetime.fromtimestamp(start, ZONE)
    finish = dt.datetime.fromtimestamp(end, ZONE)
    header = [
        "# kwharvest voltage record",
        f"# week: {args.week}",
        f"# start: {start} {begin.strftime('%Y-%m-%dT%H:%M:%S%z')}",
        f"# end: {end} {finish.strftime('%Y-%m-%dT%H:%M:%S%z')}",
        f"# interval_s: {interval}",
        f"# nominal_v: {args.nominal:.1f}",
        "# time_zone: CET +0100",
        f"# tags: {args.tags}",
        "time,kind,phase,mean,min,max,seconds,complete,value,detail",
    ]
    os.makedirs(args.dir, exist_ok=True)
    path = os.path.join(args.dir, f"voltage-{args.week}.csv")
    with open(path, "w") as f:
        f.write("\n".join(header + [text for _, text in lines]) + "\n")
    print(path)


if __name__ == "__main__":
    main()
