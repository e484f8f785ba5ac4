# Tests of the standalone framework components (filled in as they land).
