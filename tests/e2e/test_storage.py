"""Local storage from the page of the real window: SQLite stores with a transaction across calls and a reload,
the application file area written in pieces, and an exchange folder picked without a dialog."""

import os
import time
import unittest

from harness import Shell, executable


class Storage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shell = Shell("storage", program=executable("TOLVO_DESKTOP_TEST_EXE")).__enter__()
        cls.folder = cls.shell.tmp / "Exchange"
        cls.folder.mkdir()
        (cls.folder / "older.txt").write_text("old")
        (cls.folder / "newer.txt").write_text("new content")
        os.utime(cls.folder / "older.txt", (1_600_000_000, 1_600_000_000))
        (cls.shell.tmp / "secret.txt").write_text("secret")
        cls.shell.extra_env["TOLVO_TEST_PICK_FOLDER"] = str(cls.folder)
        cls.shell.start()
        cls.reports = cls.shell.wait_done()
        cls.data = next((cls.shell.home / ".local" / "share").glob("*/SQLite")).parent

    @classmethod
    def tearDownClass(cls):
        cls.shell.__exit__(None, None, None)

    def test_store_batch_transaction_reload_and_delete(self):
        r = self.reports
        self.assertNotIn("error", r)
        rows = r["rows"]
        self.assertEqual([(x["id"], x["length"]) for x in rows["header"]], [("e1", 5), ("e2", 6)])
        self.assertEqual(rows["body"], "helloworld!")
        # The transaction left open by the first page was rolled back by the second page's reset.
        self.assertEqual(r["afterReload"], {"store": r["store"], "e1": True, "e3": False})
        self.assertEqual(r["deleteNoScope"], {"err": "deleteStores needs a scope"})
        self.assertTrue(any(s.get("scope") == "scope-1" for s in r["listBefore"]), r["listBefore"])
        self.assertFalse(any(s.get("scope") == "scope-1" for s in r["listAfter"]), r["listAfter"])
        leftovers = [p.name for p in (self.data / "SQLite").iterdir() if p.name.startswith("tolvo-store-")]
        self.assertEqual(leftovers, [])

    def test_app_files_in_pieces(self):
        a = self.reports["appFiles"]
        self.assertEqual(a["read"], [1, 2, 3, 4, 5, 6, 7, 8])
        self.assertEqual(a["big"], {"length": 3 * 1024 * 1024 + 17, "differing": 0})
        self.assertEqual((self.data / "AppFiles" / "docs" / "a.bin").read_bytes(), bytes(range(1, 9)))
        self.assertIn("err", a["escape"])

    def test_exchange_folder(self):
        e = self.reports["exchange"]
        self.assertEqual(e["picked"]["path"], str(self.folder.resolve()))
        self.assertEqual(e["get"]["available"], True)
        self.assertEqual([x["path"] for x in e["listed"]], ["tolvo-out/id-1/out.txt", "newer.txt", "older.txt"])
        self.assertEqual(e["read"], {"name": "newer.txt", "text": "new content"})
        self.assertIn("err", e["escape"])
        self.assertIn("err", e["written"])  # never overwritten
        self.assertEqual(self.reports["removeOut"], {"ok": "undefined"})
        self.assertFalse((self.folder / "tolvo-out" / "id-1").exists())
        mode = os.stat(next(self.data.glob("exchange-folders.json"))).st_mode & 0o777
        self.assertEqual(mode, 0o600)


if __name__ == "__main__":
    unittest.main(verbosity=2)
