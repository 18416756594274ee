# Install layout, the service unit and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

set(ZEL_UNIT_DIR "lib/systemd/system" CACHE STRING
	"Directory of the systemd unit, relative to the install prefix")

install(TARGETS zel-agent quarrylog RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed as Debian installs them; gzip -n keeps them reproducible.
set(zel_man_pages docs/zel-agent.1 docs/quarrylog.1 docs/nodes.conf.5)
find_program(GZIP_EXECUTABLE gzip)
set(zel_man_outputs "")
foreach(page ${zel_man_pages})
	get_filename_component(name ${page} NAME)
	string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${name})
	if(GZIP_EXECUTABLE)
		set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
		add_custom_command(OUTPUT ${out}
			COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${page} ${CMAKE_BINARY_DIR}/man/${name}
			COMMAND ${GZIP_EXECUTABLE} -9nf ${CMAKE_BINARY_DIR}/man/${name}
			DEPENDS ${CMAKE_SOURCE_DIR}/${page}
			VERBATIM)
		list(APPEND zel_man_outputs ${out})
		install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
	else()
		install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
	endif()
endforeach()
if(zel_man_outputs)
	add_custom_target(man_pages ALL DEPENDS ${zel_man_outputs})
endif()

install(FILES docs/nodes.conf.example
	DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME nodes.conf)
# Template of /etc/default/zel-agent; the package's postinst copies it there.
install(FILES packaging/zel-agent.default
	DESTINATION ${CMAKE_INSTALL_DATADIR}/zel-agent)

# The unit names the binary by its installed path, known only at install
# time (cpack installs under /usr, a plain install under the chosen prefix).
install(CODE "
	set(bindir \"${CMAKE_INSTALL_BINDIR}\")
	if(NOT IS_ABSOLUTE \"\${bindir}\")
		set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
	endif()
	set(unitdir \"${ZEL_UNIT_DIR}\")
	if(NOT IS_ABSOLUTE \"\${unitdir}\")
		set(unitdir \"\${CMAKE_INSTALL_PREFIX}/\${unitdir}\")
	endif()
	file(READ \"${CMAKE_SOURCE_DIR}/packaging/zel-agent.service\" unit)
	string(REPLACE \"/usr/bin/zel-agent\" \"\${bindir}/zel-agent\" unit \"\${unit}\")
	set(dest \"\$ENV{DESTDIR}\${unitdir}/zel-agent.service\")
	message(STATUS \"Installing: \${dest}\")
	file(WRITE \"\${dest}\" \"\${unit}\")
	list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unitdir}/zel-agent.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zel-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zel-agent maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
	"replication agent for a cluster of caching HTTP reverse proxies")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zel-agent runs beside each cache server instance. It reads the transaction
log, finds the backend fetches that stored a new cacheable object, rebuilds
the client request behind each one and sends it over HTTP or HTTPS to the
other cache nodes of the cluster, so that they cache the object too.

The package holds the agent, the log tool quarrylog, their manual pages,
an example node file and a systemd unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
	${CMAKE_SOURCE_DIR}/packaging/debian/postinst
	${CMAKE_SOURCE_DIR}/packaging/debian/prerm
	${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Dependencies from the libraries the binaries link (libc6, libcurl4 of the
# OpenSSL flavour, libstdc++6, libgcc-s1) when dpkg-shlibdeps can tell;
# otherwise the same list, written out.
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
find_program(FILE_EXECUTABLE file)
# libcurl4 is named in any case: it is the OpenSSL flavour the agent is built
# for, and 7.57 the first to share connections between handles. procps has
# the /bin/kill of the unit's reload.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.57.0), procps")
if(DPKG_SHLIBDEPS_EXECUTABLE AND FILE_EXECUTABLE)
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
	string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
		", libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
endif()
# For HTTPS peers verified against the system's authorities.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)

include(CPack)
