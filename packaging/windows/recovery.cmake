# Adds the service's recovery actions to a package wixl has built:
#   cmake -DMSIBUILD=msibuild -DMSI=ttyhub-VERSION-x64.msi -P recovery.cmake
# The table MsiServiceConfigFailureActions (recovery.idt: restart 2 s after
# each of the first three unexpected ends, and after every later one, the
# count starting again after 60 s without one; at install and reinstall) and
# MsiConfigureServices, which applies it once InstallServices has created the
# entry and before StartServices (Windows Installer 5.0). Each install sets
# them again, so no upgrade (which deletes and re-creates the entry) drops them.
foreach(var MSIBUILD MSI)
  if(NOT ${var})
    message(FATAL_ERROR "recovery.cmake needs -D${var}=...")
  endif()
endforeach()
execute_process(
  COMMAND ${MSIBUILD} ${MSI} -i recovery.idt
          -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('MsiConfigureServices', 'VersionNT', 5850)"
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msibuild could not add the recovery actions to ${MSI} (${status})")
endif()
