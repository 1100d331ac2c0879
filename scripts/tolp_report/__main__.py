import os
import sys
import traceback

from .cli import main
from .measure import Stopped, stop_children


def run():
    """A report ends with one line saying what is wrong, never a traceback."""
    try:
        return main(sys.argv[1:])
    except Stopped as e:
        why = f"stopped by {e}"
    except KeyboardInterrupt:
        why = "interrupted"
    except BrokenPipeError:
        # Its reader has gone: nothing more can be said on standard output.
        sys.stdout = None
        why = "its standard output was closed"
    except OSError as e:
        why = f"{e.strerror or e}" + (f": {e.filename}" if e.filename else "")
    except Exception as e:  # noqa: BLE001 - one line, with where it came from
        where = traceback.extract_tb(e.__traceback__)[-1]
        why = f"internal error: {type(e).__name__}: {e} ({os.path.basename(where.filename)}:{where.lineno})"
    stop_children()
    print(f"report: {why}", file=sys.stderr)
    return 1


sys.exit(run())
