"""The page store stack in the real window: DremmoNativeShell.storeTransport over the native stores, as the web
application uses it, through a reload in the middle of a large batch and a deletion of the stores."""

import json
import subprocess
import unittest
from pathlib import Path

from harness import Shell

PAGE_SCRIPTS = Path(__file__).resolve().parents[2] / "src" / "store" / "page"


def node_summary(ids):
    """The bloom summary that the page scripts compute in node for the same ids."""
    fixture = json.dumps((PAGE_SCRIPTS / "store-fixture.mjs").as_uri())
    script = ("import { loadStoreScripts } from %s;\n"
              "const ids = JSON.parse(process.argv[1]);\n"
              "const summary = loadStoreScripts().get('createIdBloomSummary')(ids);\n"
              "process.stdout.write(JSON.stringify(summary));\n") % fixture
    done = subprocess.run(["node", "--input-type=module", "-e", script, json.dumps(ids)], capture_output=True,
                          text=True, timeout=60, check=True)
    return json.loads(done.stdout)


class PageStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = Shell("page-store").__enter__()
        cls.shell.start()
        cls.reports = cls.shell.wait_done(timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.shell.__exit__(None, None, None)

    def test_entries_round_trip_scan_and_witness(self):
        r = self.reports
        self.assertNotIn("error", r)
        self.assertEqual(r["put"], "undefined")
        self.assertEqual(r["get"], {"ids": ["e-%d" % i for i in range(9, -1, -1)], "same": True,
                                    "receiptOrders": list(range(10, 0, -1))})
        self.assertEqual(r["pages"], [{"ids": ["e-0", "e-1", "e-2", "e-3"], "hasMore": True},
                                      {"ids": ["e-4", "e-5", "e-6", "e-7"], "hasMore": True},
                                      {"ids": ["e-8", "e-9"], "hasMore": False}])
        self.assertEqual(r["head"]["maxReceiptOrder"], 10)
        self.assertRegex(r["head"]["epoch"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(r["witnessed"], {"last": "e-3", "order": 11, "head": 11})

    def test_dependencies_and_bloom_summary(self):
        r = self.reports
        self.assertEqual(r["resolved"], ["e-0", "e-1", "e-2", "e-3", "e-4"])
        self.assertEqual(r["missing"], "Missing dependency: entry never-stored (referenced by orphan, 1 hop(s) from "
                                       "orphan, 1 entries resolved before it) is not in the store")
        self.assertEqual(sorted(r["bloom"]["ids"]), sorted(["e-%d" % i for i in range(10)] + ["orphan"]))
        self.assertEqual(r["bloom"]["summary"], node_summary(r["bloom"]["ids"]))

    def test_bad_requests_store_nothing(self):
        self.assertEqual(self.reports["refused"], {"texts": [
            "Store RPC: invalid scope or database id", "Store RPC: invalid store kind",
            "Store RPC: unknown method dropEverything", "Store RPC: putEntries without payload",
            "Store RPC: payload has 8 bytes, entries declare 9"], "stored": []})

    def test_reloads_during_a_large_batch_keep_all_or_none(self):
        r = self.reports
        kept = 12  # ten entries and the orphan, the witness receipt
        for name in ("early", "late"):
            self.assertEqual(r[name + "InFlight"], [["putEntries", "db-1", "docs"]])
            left = r[name + "Reload"]
            self.assertIn(left["stored"], (0, 3000), name)
            kept += left["stored"]
            self.assertEqual(left["head"], kept, name)
        self.assertEqual(r["nextWorks"], [["after-reload", 5]])

    def test_deleting_the_stores_starts_a_new_epoch(self):
        r = self.reports
        self.assertEqual(r["deleted"], 4)  # docs and attachments of db-1 and of "bad"
        d = r["afterDelete"]
        self.assertNotEqual(d["after"]["epoch"], d["before"]["epoch"])
        self.assertEqual((d["after"]["maxReceiptOrder"], d["receiptOrder"], d["ids"]), (1, 1, ["first-again"]))
        self.assertEqual(list((self.shell.home / ".local" / "share").glob("*/SQLite/tolvo-store-1.db")), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
