# SPDX-License-Identifier: MIT
# Builds relinx.msi from packaging/relinx.wxs, run as a script (cmake -P)
# with EXE, README, LICENSE, WXS, IDT, VERSION (the release's, numbers only),
# FULL_VERSION (the build's), ARCH (x64 or x86), EPOCH
# (the source date), STAGE (a folder of its own) and OUT (a full name) set.
#
# Reproducible: the same inputs give the same bytes. The files go into the
# cabinet with their times set to the source date; wixl stamps the package
# with the clock, so it runs under faketime -f, the clock stopped at that
# date (without -f it would tick on from there); its
# revision code, random otherwise, and the product code are made from the
# version and the architecture.
foreach(var EXE README LICENSE WXS IDT VERSION FULL_VERSION ARCH EPOCH STAGE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows_msi.cmake: ${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY_FILE ${EXE} ${STAGE}/relinx.exe)
file(COPY_FILE ${README} ${STAGE}/README.txt)
file(COPY_FILE ${LICENSE} ${STAGE}/LICENSE.txt)
# wixl takes a file's Source relative to the folder it runs in.
file(COPY_FILE ${WXS} ${STAGE}/relinx.wxs)
execute_process(COMMAND touch -d @${EPOCH} ${STAGE}/relinx.exe ${STAGE}/README.txt
                        ${STAGE}/LICENSE.txt COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u -d @${EPOCH} "+%Y-%m-%d %H:%M:%S"
                OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(namespace 9b1f4c2e-5d0a-4e7b-8c61-2f3a4b5c6d7e)
string(UUID product NAMESPACE ${namespace} NAME "product ${FULL_VERSION} ${ARCH}" TYPE SHA1 UPPER)
string(UUID revision NAMESPACE ${namespace} NAME "package ${FULL_VERSION} ${ARCH}" TYPE SHA1 UPPER)
set(frozen ${CMAKE_COMMAND} -E env TZ=UTC faketime -f ${when})
file(REMOVE ${OUT})
execute_process(COMMAND ${frozen} wixl -a ${ARCH} -D Version=${VERSION} -D FullVersion=${FULL_VERSION}
                        -D ProductCode=${product} -o ${OUT} relinx.wxs
                WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
# The PATH entry: "=-" sets it on install and takes it away on uninstall,
# "[~];" keeps what the user's PATH held before it.
execute_process(COMMAND ${frozen} msibuild ${OUT} -i ${IDT}
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)"
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)"
  -s "Relinx ${FULL_VERSION}" "The Relinx developers" "${ARCH};1033" "{${revision}}"
  COMMAND_ERROR_IS_FATAL ANY)
