import sys

from brenlow.entry import main

sys.exit(main())
