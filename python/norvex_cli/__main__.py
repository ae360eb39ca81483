"""``python -m norvex_cli`` runs the ``norvex`` command."""
import sys

from norvex_cli.main import main

sys.exit(main())
