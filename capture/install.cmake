# The capture helper's part of the installation; app/CMakeLists.txt includes it after its CPack
# settings and before include(CPack).
include(GNUInstallDirs)

# Where the program looks for it (capture/CMakeLists.txt builds that path in). Installed plainly
# it has no capability: `sudo setcap cap_net_raw+ep` on it gives every user the right to capture.
# The .deb's postinst restricts it to root and the kelvaro group (mode 0750) and gives it the
# capability; the window itself never gets one.
install(TARGETS kelvaro-capture RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kelvaro)

# postinst creates the group with addgroup and sets the capability with setcap.
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", adduser")
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcap2-bin")
endif()
