# What the longest test groups took on two cores under the sanitizers, in
# seconds: CTest starts a test of higher COST first, so the longest do not
# begin last and leave one core idle while they end. A group not named here
# costs nothing; CTest's own record of earlier runs takes over once there
# is one.
set(vss_test_costs
  "SoftwareApplyCrashConsistency=200"
  "ForwardResumeReplaced=120"
  "Records/PlantedSoftwareRecord=106"
  "SoftwareSecondKill=95"
  "RecoveryStoppedAgain=92"
  "MaintenanceInstallCrash=72"
  "ApplyCrashConsistency=67"
  "ChangedSoftwareTree=63"
  "SoftwareInstall.part2=54"
  "SwitchFaults=46"
  "RollbackCrash=45"
  "ConfigurationPersonBetweenRuns=65"
  "ForeignCommandInBin=40"
  "EntryInTheWay=50"
  "ReplacedEntries=40"
  "ApplyOperationCommand=38"
  "WrittenWhileAChangeRuns=37"
  "Records/PlantedControlCharacter.part1=33"
  "ForwardApplyCrash=31"
  "PersonBetweenRuns=110"
  "SoftwareRefusalState=28"
  "VersionRemoval.part2=26"
  "StoreFaults=26"
  "Records/PlantedTarget.part3=26")
