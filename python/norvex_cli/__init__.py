"""The ``norvex`` command: look into a Norvex memory file from the shell."""
