"""Printing from the page of the real window: a PDF the page made, through GTK's print dialog and its file backend.

The document has a portrait page (red left half, blue right half) and a landscape one (red left, blue right). The
dialog is answered from the keyboard (print to file); the printed file must hold two portrait pages, the landscape one
turned a quarter so its left half is at the top.
"""

import base64
import json
import os
import re
import subprocess
import time
import unittest
from pathlib import Path

import pdf
from harness import Shell, executable

RED, BLUE = (1, 0, 0), (0, 0, 1)


def halves(width, height):
    return [(*RED, 0, 0, width / 2, height), (*BLUE, width / 2, 0, width / 2, height)]


DOCUMENT = pdf.document([(595, 842, halves(595, 842), "portrait"), (842, 595, halves(842, 595), "landscape")])


def padded(size):
    """One page, then an unreferenced stream of `size` random bytes before the cross-reference table, which still
    points at the page's objects (they come first)."""
    page = pdf.document([(595, 842, halves(595, 842), "big")])
    head, tail = page.split(b"xref\n", 1)
    filler = b"99 0 obj\n<< /Length %d >>\nstream\n" % size + os.urandom(size) + b"\nendstream\nendobj\n"
    tail = tail.rsplit(b"startxref\n", 1)[0] + b"startxref\n%d\n%%%%EOF\n" % (len(head) + len(filler))
    return head + filler + b"xref\n" + tail


class PrintShell(Shell):
    def __init__(self, fixture="print", **kwargs):
        super().__init__(fixture, program=executable("TOLVO_DESKTOP_TEST_EXE"), **kwargs)
        self.jobs = 0

    def start(self):
        self.cwd = self.tmp
        return super().start()

    def job(self, name, data):
        return self.job_text(name, base64.b64encode(data).decode())

    def job_text(self, name, text):
        self.jobs += 1
        self.collector.served["/job"] = ({"Content-Type": "application/json", "Access-Control-Allow-Origin": "*"},
                                         json.dumps({"n": self.jobs, "name": name, "base64": text}).encode())
        return self.wait_report("job-%d" % self.jobs, timeout=60)

    def dialog(self):
        """The window id of the print dialog, once it shows."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", "^Print$").stdout.split()
            if found:
                return found[0]
            time.sleep(0.2)
        raise AssertionError("no print dialog:\n" + self.log())

    def transient_for(self, window):
        """The X id of the window `window` is transient for (WM_TRANSIENT_FOR), or None."""
        out = subprocess.run(["xprop", "-id", str(window), "WM_TRANSIENT_FOR"], env={"DISPLAY": self.display, "PATH": os.environ["PATH"]},
                             capture_output=True, text=True, timeout=20).stdout
        found = re.search(r"window id # (0x[0-9a-fA-F]+)", out)
        return int(found.group(1), 16) if found else None

    def main_window(self):
        return int(self.xdotool("search", "--onlyvisible", "--name", "^Tolvo$").stdout.split()[0])

    def keys(self, dialog, *keys):
        """Real key presses in the dialog, which gets the X input focus first (there is no window manager)."""
        self.xdotool("windowfocus", "--sync", dialog)
        for key in keys:
            self.xdotool("key", key)
            time.sleep(0.3)

    def print_to_file(self, dialog):
        # No printer starts picked: Down and space pick "Print to File" in the list, Alt+P is the Print button.
        self.keys(dialog, "Down", "space", "alt+p")

    def printed(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            files = list(self.tmp.glob("*.pdf"))  # GTK's file printer writes output.pdf in the working folder
            if files and files[0].stat().st_size > 0:
                time.sleep(0.5)
                return files[0]
            time.sleep(0.2)
        raise AssertionError("nothing printed:\n" + self.log())


def pages(file):
    info = subprocess.run(["pdfinfo", "-l", "-1", str(file)], capture_output=True, text=True, check=True).stdout
    return [line for line in info.splitlines() if line.startswith("Page") and "size" in line]


def pixel(file, page, fx, fy):
    """The colour at a fraction of the page, rendered by pdftoppm at 20 dpi."""
    out = subprocess.run(["pdftoppm", "-r", "20", "-f", str(page), "-l", str(page), str(file)],
                         capture_output=True, check=True).stdout
    header, rest = out.split(b"\n", 3)[:3], out.split(b"\n", 3)[3]
    width, height = map(int, header[1].split())
    at = (int(fy * height) * width + int(fx * width)) * 3
    return tuple(round(c / 255) for c in rest[at:at + 3])


class Printing(unittest.TestCase):
    def test_print_to_file_turns_the_landscape_page(self):
        with PrintShell(env={"PIRL_LOG": "info", "GTK_PRINT_BACKENDS": "file"}) as shell:
            spool = shell.tmp / "spool"
            spool.mkdir()
            shell.extra_env["TMPDIR"] = str(spool)
            shell.start()
            self.assertEqual(shell.job("Q3: Sales/EMEA", DOCUMENT), {"ok": {"ok": True}})
            dialog = shell.dialog()
            self.assertEqual(shell.transient_for(dialog), shell.main_window())
            jobs = list((spool / "tolvo-print").iterdir())
            self.assertEqual(len(jobs), 1)
            self.assertEqual([p.name for p in jobs[0].iterdir()], ["Q3_ Sales_EMEA.pdf"])
            self.assertEqual((jobs[0] / "Q3_ Sales_EMEA.pdf").read_bytes(), DOCUMENT)

            shell.print_to_file(dialog)
            printed = shell.printed()
            sizes = pages(printed)
            self.assertEqual(len(sizes), 2, sizes)
            for line in sizes:
                w, h = map(float, line.split(":", 1)[1].split("pts")[0].split("x"))
                self.assertLess(w, h, line)
            self.assertEqual(pixel(printed, 1, 0.25, 0.5), RED)
            self.assertEqual(pixel(printed, 1, 0.75, 0.5), BLUE)
            self.assertEqual(pixel(printed, 2, 0.5, 0.3), RED)  # the landscape page's left half, now on top
            self.assertEqual(pixel(printed, 2, 0.5, 0.7), BLUE)

            # The next request first removes the last job's folder; a file poppler refuses fails after it is written.
            self.assertEqual(shell.job("broken", b"%PDF-1.4 not really"), {"error": "the PDF could not be opened"})
            jobs_now = list((spool / "tolvo-print").iterdir())
            self.assertEqual(len(jobs_now), 1)
            self.assertNotEqual(jobs_now[0].name, jobs[0].name)
            self.assertEqual([p.name for p in jobs_now[0].iterdir()], ["broken.pdf"])
            # Refused texts leave the spool as it was.
            self.assertEqual(shell.job("x", b"no marker"), {"error": "only PDFs can be printed"})
            self.assertEqual(list((spool / "tolvo-print").iterdir()), jobs_now)


    def test_a_large_document_crosses_in_parts_and_arrives_whole(self):
        # Its text is several of the page's IPC parts long: the command sees the parts joined, in order.
        document = padded(14 << 20)
        with PrintShell(env={"GTK_PRINT_BACKENDS": "file"}) as shell:
            spool = shell.tmp / "spool"
            spool.mkdir()
            shell.extra_env["TMPDIR"] = str(spool)
            shell.start()
            self.assertEqual(shell.job("big", document), {"ok": {"ok": True}})
            jobs = list((spool / "tolvo-print").iterdir())
            self.assertEqual(len(jobs), 1)
            self.assertEqual((jobs[0] / "big.pdf").read_bytes(), document)
            # A line break far into the text is found at its place in the joined text, before anything is written.
            text = base64.b64encode(document).decode()
            at = 15_000_001
            self.assertEqual(shell.job_text("bad", text[:at] + "\n" + text[at:]),
                             {"error": "Invalid symbol 10, offset %d." % at})
            self.assertEqual(list((spool / "tolvo-print").iterdir()), jobs)

    def test_window_print_prints_the_frame_that_asked(self):
        with PrintShell("page-print", env={"PIRL_LOG": "info", "GTK_PRINT_BACKENDS": "file"}) as shell:
            steps = [0]

            def ask(who):
                steps[0] += 1
                shell.collector.served["/step"] = (
                    {"Content-Type": "application/json", "Access-Control-Allow-Origin": "*"},
                    json.dumps({"n": steps[0], "who": who}).encode())
                shell.wait_report("asked-%d" % steps[0])
                return shell.dialog()

            def text(file):
                out = subprocess.run(["pdftotext", str(file), "-"], capture_output=True, text=True, check=True).stdout
                file.unlink()
                return out

            shell.start()
            dialog = ask("main")
            self.assertEqual(shell.transient_for(dialog), shell.main_window())
            self.assertIn("print: window.print() opens the print sheet", shell.log())
            shell.keys(dialog, "Escape")
            shell.wait_report("returned-1")
            self.assertIn("print: sheet closed, printed: false", shell.log())

            shell.print_to_file(ask("main"))
            shell.wait_report("returned-2")
            self.assertIn("Main page text", text(shell.printed()))
            self.assertIn("print: sheet closed, printed: true", shell.log())

            shell.print_to_file(ask("frame"))
            shell.wait_report("returned-3")
            printed = text(shell.printed())
            self.assertIn("Only the frame", printed)
            self.assertNotIn("Main page text", printed)
            self.assertEqual(shell.log().count("print: opening the print sheet"), 3)


if __name__ == "__main__":
    unittest.main()
