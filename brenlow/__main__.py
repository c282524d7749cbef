import sys

from brenlow.cli import main

sys.exit(main())
