"""Across a WAN of 50 ms round trip (network namespaces joined by a
delaying link, tests/zeltest/wan.py): paris-1 | london-1, london-2, each
node nginx with the shipped configuration, its log source and its agent
with the package's options. A burst of new objects at paris-1 arrives
whole at both london nodes: every object in every london cache, nothing
dropped or failed."""

import unittest

from zeltest import cluster, procs, records, wan

RTT_MS = 50
BURST = 500


class WanBurst(unittest.TestCase):
    def setUp(self):
        why = cluster.missing() or wan.missing()
        if why is not None:
            self.skipTest(why)
        self.bed = wan.world(RTT_MS / 2, 1)
        self.addCleanup(self.bed.close)
        self.bed.start()

    def test_burst_arrives_whole(self):
        bed = self.bed
        # The delay is there between the clusters and not inside london.
        for dst in ("london-1", "london-2"):
            rtt = bed.wait_link("paris-1", dst)
            self.assertGreaterEqual(rtt[0], RTT_MS * 0.8, "paris-1 -> %s: %s ms" % (dst, rtt))
        self.assertLess(bed.ping("london-1", "london-2", count=3)[0], RTT_MS / 2)

        cl = wan.cluster(bed, agent_args=wan.package_agent_opts(), verbose=0)
        self.addCleanup(cl.cleanup)
        self.addCleanup(cl.stop)
        cl.start()
        paris, london = cl.node("paris-1"), [cl.node("london-1"), cl.node("london-2")]

        paths = ["/max-age/wan-%d" % i for i in range(BURST)]
        load = wan.Load(paris, cluster.HOST, paths, clients=16, procs=2, limit_s=60 * procs.SLOW)
        load.run()
        watch = wan.Watch(load, london, limit_s=60 * procs.SLOW)
        missing = watch.wait()
        self.assertEqual(load.bad, [])
        lost = {n: [paths[i] for i, x in enumerate(lags) if x is None][:5]
                for n, lags in watch.lag.items()}
        self.assertEqual(missing, 0, "not stored: %s" % lost)

        # Every object is a hit on each london node, and only paris-1 asked
        # the origin for it.
        for n in london:
            for p in paths[::50]:
                self.assertEqual(n.request(p, headers=wan.ASK)[1].get("x-cache-status"),
                                 "HIT", "%s %s" % (n.name, p))
        asked = cl.origin.paths()
        self.assertEqual(sorted(asked), sorted(paths))

        cl.stop()
        for n in [paris] + london:
            st = records.status_ints(n.status)
            self.assertEqual(st.get("n_dropped"), 0, "%s: %s" % (n.name, st))
            self.assertEqual(st.get("n_req_failed"), 0, "%s: %s" % (n.name, st))
        self.assertGreaterEqual(records.status_ints(paris.status).get("n_req_total", 0), BURST)


if __name__ == "__main__":
    unittest.main()
