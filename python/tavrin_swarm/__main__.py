import sys

from tavrin_swarm.cli import main

sys.exit(main())
