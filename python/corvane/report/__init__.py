"""``corvane report``: the command-line report over an expression matrix.

:mod:`.cli` parses the command line, :mod:`.readers` loads the input, :mod:`.run` computes
the tables, :mod:`.plots` draws the pictures and :mod:`.datasets` holds the built-in data.
"""
