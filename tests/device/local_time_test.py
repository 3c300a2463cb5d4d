"""The log is in the phone's local time, daylight saving time included."""

import calendar
import datetime
import re
import time
import tzdata
import unittest
import zoneinfo

from device import ALL_IDS, CLOCK_START
from booting import PROGRAM, PROPERTIES, PROPERTIES_PATH, TIME, boot


def local_time(zone, moment):
    return time.asctime(datetime.datetime.fromtimestamp(moment, zoneinfo.ZoneInfo(zone)).timetuple())


class LocalTime(unittest.TestCase):
    """The log is in the phone's local time, daylight saving time included."""

    def logged(self, clock_start, passes=1, by_hand=False, zone=None, tzdata_file=True,
               utc_offset="+0000"):
        files = {tzdata.PATH: (tzdata.android_tzdata(), 0o644)} if tzdata_file else {}
        properties = {"persist.sys.timezone": zone} if zone else {}
        outcome = boot(by_hand=by_hand, files=files, properties=properties, utc_offset=utc_offset,
                       clock_start=clock_start, after_append={passes: f"rm {PROGRAM}"},
                       su_fails_from_append=passes + 1)
        self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
        return [line[:24] for line in outcome.log.decode().splitlines()]

    def test_zones(self):
        winter, summer = CLOCK_START, calendar.timegm((2027, 7, 1, 12, 0, 0))
        for zone in ("Europe/Berlin", "America/New_York", "Asia/Shanghai", "Asia/Kolkata",
                     "Australia/Adelaide", "Asia/Kathmandu", "UTC"):
            for moment in (winter, summer):
                with self.subTest(zone=zone, moment=moment):
                    self.assertEqual(self.logged(moment, zone=zone), [local_time(zone, moment)])
        # The phone's own shell reads the file the same way.
        with self.subTest(zone="Australia/Adelaide", shell="mksh"):
            self.assertEqual(self.logged(winter, by_hand=True, zone="Australia/Adelaide"),
                             [local_time("Australia/Adelaide", winter)])

    def test_todays_offset_where_the_zone_cannot_be_had(self):
        # The phone's date knows its offset (the phone's shell, run by hand).
        cases = [  # zone, tzdata file there
            ("Mars/Olympus_Mons", True),
            ("Europe/Berlin", False),
            (None, True),
            ("../../../../etc/passwd", True),
        ]
        for zone, tzdata_file in cases:
            with self.subTest(zone=zone, tzdata_file=tzdata_file):
                self.assertEqual(self.logged(CLOCK_START, by_hand=True, zone=zone,
                                             tzdata_file=tzdata_file, utc_offset="-0330"),
                                 [time.asctime(time.gmtime(CLOCK_START - 3 * 3600 - 1800))])

    def test_hour_jumps_at_the_change_to_summer_time(self):
        # 28 March 2027, 01:00 UTC: Berlin goes from 02:00 CET to 03:00 CEST.
        start = calendar.timegm((2027, 3, 28, 0, 30, 0))
        times = self.logged(start, passes=61, zone="Europe/Berlin")
        self.assertEqual(len(times), 61)
        self.assertEqual(times[0], "Sun Mar 28 01:30:00 2027")
        self.assertEqual(times[29:31], ["Sun Mar 28 01:59:00 2027", "Sun Mar 28 03:00:00 2027"])
        self.assertEqual(times[60], "Sun Mar 28 03:30:00 2027")

    def test_the_guard_tells_local_time(self):
        # The time of the last switch in the list and the notification: the
        # phone's local time, by the guard's clock, which is the real one.
        for zone in ("Asia/Kathmandu", "America/New_York"):
            with self.subTest(zone=zone):
                before = time.time()
                outcome = boot(files={tzdata.PATH: (tzdata.android_tzdata(), 0o644),
                                      PROPERTIES_PATH: (PROPERTIES, 0o644)},
                               properties={"persist.sys.timezone": zone, "ro.build.version.sdk": "33"},
                               mode="Permissive", after_append={1: f"rm {PROGRAM}"}, su_fails_from_append=2)
                after = time.time()
                local = {datetime.datetime.fromtimestamp(60 * minute, zoneinfo.ZoneInfo(zone))
                         .strftime("%Y-%m-%d %H:%M") for minute in range(int(before) // 60, int(after) // 60 + 1)}
                shown = re.search(r"^description=【.* · 最近 last ([^】]*)】", outcome.module_prop.decode(), re.M)
                self.assertIsNotNone(shown, outcome.module_prop)
                self.assertIn(shown[1], local)
                if ALL_IDS:  # posted as the Shell user
                    self.assertEqual(len(outcome.cmd), 1, outcome.cmd)
                    self.assertEqual(re.findall(TIME, outcome.cmd[0]), [shown[1]] * 2, outcome.cmd)


if __name__ == "__main__":
    unittest.main()
