# Tests that measure how long a thread of the port waits, run with no other test beside them, so
# that what they measure is the port and not the other tests' share of the processors (CI runs
# the suite in parallel on two).
set_tests_properties(
  ShardedPortTest.AStarvedLoopDoesNotStallTheOther
  ShardedPortTest.APostIsHandedToAWaitingThreadAtOnce
  PortTimerTest.TimersFireOnShardsThatNobodyWaitsOn
  PROPERTIES RUN_SERIAL TRUE)
