# Prints a word-processor document to PDF on the given paper: LibreOffice headless, driven through
# its UNO API, with the paper size and the four margins set on every page style first.
#   page-setup.py PROFILE_URL SOURCE OUTPUT WIDTH HEIGHT LEFT RIGHT TOP BOTTOM   (points)
# Exit status: 0 printed, 3 LibreOffice cannot read the document, 1 any other failure.
import os
import secrets
import signal
import subprocess
import sys
import time

import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException

UNREADABLE = 3
START_LIMIT_S = 180


def prop(name, value):
    p = PropertyValue()
    p.Name, p.Value = name, value
    return p


def hundredths_of_mm(points):
    return round(points * 2540 / 72)


def connect(pipe, office):
    resolver = uno.getComponentContext().ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", uno.getComponentContext())
    deadline = time.monotonic() + START_LIMIT_S
    while time.monotonic() < deadline:
        if office.poll() is not None:
            return None
        try:
            return resolver.resolve(f"uno:pipe,name={pipe};urp;StarOffice.ComponentContext")
        except NoConnectException:
            time.sleep(0.1)
    return None


def print_document(desktop, source, output, paper):
    width, height, left, right, top, bottom = (hundredths_of_mm(p) for p in paper)
    try:
        doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(source), "_blank", 0,
                                           (prop("Hidden", True), prop("ReadOnly", True)))
    except Exception:
        return UNREADABLE
    if doc is None or not doc.supportsService("com.sun.star.text.TextDocument"):
        if doc is not None:
            doc.close(True)
        return UNREADABLE
    try:
        styles = doc.StyleFamilies.getByName("PageStyles")
        for name in styles.ElementNames:
            style = styles.getByName(name)
            style.IsLandscape = width > height
            style.Width, style.Height = width, height
            style.LeftMargin, style.RightMargin = left, right
            style.TopMargin, style.BottomMargin = top, bottom
        doc.storeToURL(uno.systemPathToFileUrl(output), (prop("FilterName", "writer_pdf_Export"),))
    finally:
        doc.close(True)
    return 0


def start_office(profile, pipe):
    return subprocess.Popen(
        ["soffice", f"-env:UserInstallation={profile}", "--headless", "--invisible", "--norestore",
         "--nolockcheck", "--nologo", "--nodefault", f"--accept=pipe,name={pipe};urp;StarOffice.ComponentContext"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main(argv):
    if len(argv) != 10:
        return 1
    profile, source, output = argv[1:4]
    paper = [float(v) for v in argv[4:10]]
    # A pipe name nobody can guess; LibreOffice makes the socket private to this user.
    pipe = f"tw-{os.getpid()}-{secrets.token_hex(8)}"
    try:
        office = start_office(profile, pipe)
    except OSError:
        return 1
    desktop = None
    try:
        context = connect(pipe, office)
        if context is None:
            return 1
        desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
        try:
            return print_document(desktop, source, output, paper)
        except Exception:
            return 1
    finally:
        if desktop is not None:
            try:
                desktop.terminate()
            except Exception:
                pass
        try:
            office.wait(timeout=60)
        except subprocess.TimeoutExpired:
            office.kill()
            office.wait()


def stop(signum, _frame):
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)
    sys.exit(main(sys.argv))
