"""Pass and fail counting for the end-to-end scripts: one line per failure, a summary at the end."""
import sys

passed = 0
failed = 0


def check(name, got, want):
    global passed, failed
    if got == want:
        passed += 1
    else:
        failed += 1
        print("FAIL: %s: got %r, wanted %r" % (name, got, want))


def fail(message):
    global failed
    failed += 1
    print("FAIL: " + message)


def finish(script):
    """Prints the summary and exits: 1 when anything failed."""
    print("%s: %d passed, %d failed" % (script, passed, failed))
    sys.exit(1 if failed else 0)
