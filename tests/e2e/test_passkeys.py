"""Passkeys in the real main window, kept in a real gnome-keyring on a private bus; the user answers with real keys.

The page (fixtures/passkeys/) runs the calls each test serves it, one after the other; the test waits for each dialog
by its title, answers it with xdotool, and reads the page's report of that call. secret-tool looks into the keyring
from outside. Without a session bus the passkeys member is not offered at all.
"""

import json
import unittest

from harness import Shell
from keyring import Keyring

RP = "tolvo.app"
SALT, OTHER_SALT = "c2FsdC0x", "c2FsdC0y"  # "salt-1", "salt-2"
SAVE, USE, CHOOSE = "Save a passkey", "Sign in with a passkey", "Choose a passkey"


def create(user_name, display_name, user_id="dXNlci0x"):
    return {"call": "create", "request": {"rpId": RP, "challenge": "AAECAw==", "userId": user_id,
                                           "userName": user_name, "displayName": display_name, "prfSalt": SALT}}


def get(salt=SALT, allow=None, rp=RP):
    request = {"rpId": rp, "challenge": "AAECAw==", "prfSalt": salt}
    if allow is not None:
        request["allowCredentialIds"] = allow
    return {"call": "get", "request": request}


class Passkeys(unittest.TestCase):
    def setUp(self):
        self.keyring = Keyring().__enter__()
        self.addCleanup(self.keyring.__exit__, None, None, None)

    def run_page(self, steps):
        """Starts a fresh program on the same keyring whose page makes these calls."""
        shell = Shell("passkeys", env=self.keyring.env)
        shell.__enter__()
        self.addCleanup(shell.__exit__, None, None, None)
        shell.collector.served["/scenario"] = (
            {"Content-Type": "application/json", "Access-Control-Allow-Origin": "*"}, json.dumps(steps).encode())
        shell.start()
        return shell

    def answer(self, shell, title, *keys):
        """Waits for the dialog with that title and types into it."""
        found = shell.xdotool("search", "--sync", "--name", "^%s$" % title)
        self.assertEqual(found.returncode, 0, "no dialog %r:\n%s" % (title, shell.log()))
        shell.xdotool("windowfocus", found.stdout.split()[0])
        shell.xdotool("key", "--delay", "150", *keys)

    def step(self, shell, index):
        return shell.wait_report("step%d" % index)

    def items(self):
        """How many passkeys the keyring holds, and secret-tool's whole account of them."""
        found = self.keyring.secret_tool("search", "--all", "rp", RP)
        return sum(line.startswith("[/") for line in found.stdout.splitlines()), found.stdout + found.stderr

    def test_create_then_get_the_same_prf_also_after_a_restart(self):
        shell = self.run_page([get(rp="TOLVO.APP"), create("ana@example.com", "Ana"), get(), get(OTHER_SALT)])
        member = shell.wait_report("member")
        self.assertEqual(member, {"rpId": RP, "frozen": True, "keys": ["rpId", "create", "get"]})
        self.assertEqual(self.step(shell, 0)["error"], {"isError": True, "hasCode": True, "code": "InvalidArgument",
                                                        "message": "Passkeys in this app are bound to " + RP})

        self.answer(shell, SAVE, "Return")
        created = self.step(shell, 1)
        self.assertEqual(created["keys"], ["credentialId", "prfFirst", "backupEligible", "backupState"])
        self.assertEqual((created["value"]["backupEligible"], created["value"]["backupState"]), (False, False))
        credential = created["value"]["credentialId"]
        count, item = self.items()
        self.assertEqual(count, 1)
        self.assertIn("label = Tolvo passkey for ana@example.com", item)
        self.assertIn("schema = app.tolvo.desktop.Passkey", item)
        self.assertIn("attribute.credential = " + credential, item)
        self.assertIn("attribute.user = dXNlci0x", item)

        self.answer(shell, USE, "Return")
        got = self.step(shell, 2)
        self.assertEqual(got["keys"], ["credentialId", "prfFirst"])
        self.assertEqual(got["value"], {"credentialId": credential, "prfFirst": created["value"]["prfFirst"]})
        self.answer(shell, USE, "Return")
        other = self.step(shell, 3)["value"]
        self.assertEqual(other["credentialId"], credential)
        self.assertNotEqual(other["prfFirst"], created["value"]["prfFirst"])
        shell.wait_done()
        log = shell.log()
        self.assertNotIn(created["value"]["prfFirst"], log)
        self.assertNotIn("prfSecret", log)
        shell.stop()

        again = self.run_page([get(allow=[credential])])
        self.answer(again, USE, "Return")
        self.assertEqual(self.step(again, 0)["value"], got["value"])

    def test_escape_cancels_and_several_passkeys_are_chosen_from(self):
        shell = self.run_page([create("ana@example.com", "Ana"), create("cy@example.com", None),
                               create("bo@example.com", "", user_id="dXNlci0y"), get(allow=[]), get(),
                               get(allow=["AAAA"])])
        self.answer(shell, SAVE, "Return")
        ana = self.step(shell, 0)["value"]["credentialId"]
        self.answer(shell, SAVE, "Escape")
        self.assertEqual(self.step(shell, 1)["error"], {"isError": True, "hasCode": True, "code": "Cancelled",
                                                        "message": "The user cancelled."})
        self.assertEqual(self.items()[0], 1)  # a declined passkey is not stored
        self.answer(shell, SAVE, "Return")
        bo = self.step(shell, 2)["value"]["credentialId"]
        self.assertEqual(self.items()[0], 2)

        # Both passkeys, oldest first: the second is Bo's.
        self.answer(shell, CHOOSE, "Down", "Return")
        self.assertEqual(self.step(shell, 3)["value"]["credentialId"], bo)
        self.answer(shell, CHOOSE, "Escape")
        self.assertEqual(self.step(shell, 4)["error"]["code"], "Cancelled")
        # None of the allowed ids is in the keyring: no dialog, our own refusal.
        refused = self.step(shell, 5)["error"]
        self.assertEqual((refused["code"], refused["message"]),
                         ("AuthorizationFailed", "No passkey for %s is in your keyring." % RP))
        self.assertIn("passkey ceremony failed: tolvo-passkey 2 No passkey for", shell.log())
        self.assertNotIn("passkey ceremony failed: tolvo-passkey 1", shell.log())  # cancellations are not logged
        self.assertNotEqual(ana, bo)


class NoSessionBus(unittest.TestCase):
    def test_the_member_is_absent_and_the_reason_logged(self):
        with Shell("passkeys") as shell:
            shell.collector.served["/scenario"] = ({"Access-Control-Allow-Origin": "*"}, b"[]")
            shell.start()
            self.assertIsNone(shell.wait_report("member"))
            shell.wait_done()
            self.assertIn("native passkeys off: no Secret Service on the session bus", shell.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
