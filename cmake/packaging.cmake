# Install layout, the service unit and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

# Installs and packages take the tree as built, and build nothing: the
# package test runs cpack while other tests run the binaries.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(ZEL_UNIT_DIR "lib/systemd/system" CACHE STRING
	"Directory of the systemd unit, relative to the install prefix")
set(ZEL_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
	"Directory of the service user's sysusers.d file, relative to the install prefix")

install(TARGETS zel-agent quarrylog RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# quarrylog -V names the version it is shipped with, as zel-agent -V does.
target_compile_definitions(quarrylog PRIVATE
	ZEL_VERSION="${PROJECT_VERSION}" ZEL_REVISION="${ZEL_REVISION}")
install(TARGETS zel-nginx-conf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zel-nginx-log RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed as Debian installs them; gzip -n keeps them reproducible.
set(zel_man_pages docs/zel-agent.1 docs/quarrylog.1 docs/nodes.conf.5)
list(APPEND zel_man_pages docs/zel-nginx-conf.1)
list(APPEND zel_man_pages docs/zel-nginx-log.1)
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
# Debian wants both; the changelog compressed, as for the manual pages.
install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The link that lets node_exporter read the metrics: a recipe, not active,
# since the textfile directory is the operator's choice.
install(FILES packaging/zel-agent-node-exporter.tmpfiles
	DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME node-exporter.tmpfiles)
install(FILES packaging/zel-nginx-log-node-exporter.tmpfiles
	DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME nginx-log-node-exporter.tmpfiles)
if(GZIP_EXECUTABLE)
	set(zel_changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
	add_custom_command(OUTPUT ${zel_changelog}
		COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/debian/changelog ${CMAKE_BINARY_DIR}/doc/changelog
		COMMAND ${GZIP_EXECUTABLE} -9nf ${CMAKE_BINARY_DIR}/doc/changelog
		DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
		VERBATIM)
	add_custom_target(changelog ALL DEPENDS ${zel_changelog})
	install(FILES ${zel_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
	install(FILES packaging/debian/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
# The service user: systemd-sysusers makes it from this file (the
# package's postinst, or by hand after a plain install; systemd at boot).
install(FILES packaging/zel-agent.sysusers
	DESTINATION ${ZEL_SYSUSERS_DIR} RENAME zel-agent.conf)
# What nginx must log for zel-nginx-log: the log format and its njs module.
# The files name zel.js and each other by their installed path, known only
# at install time (/usr/share under cpack, the prefix's share otherwise).
install(FILES packaging/nginx/zel.js DESTINATION ${CMAKE_INSTALL_DATADIR}/zel-agent/nginx)
install(CODE "
	set(ngxdir \"${CMAKE_INSTALL_DATADIR}/zel-agent/nginx\")
	if(NOT IS_ABSOLUTE \"\${ngxdir}\")
		set(ngxdir \"\${CMAKE_INSTALL_PREFIX}/\${ngxdir}\")
	endif()
	foreach(f zel-log.conf zel-checks-njs.conf)
		file(READ \"${CMAKE_SOURCE_DIR}/packaging/nginx/\${f}\" text)
		string(REPLACE \"/usr/share/zel-agent/nginx\" \"\${ngxdir}\" text \"\${text}\")
		set(dest \"\$ENV{DESTDIR}\${ngxdir}/\${f}\")
		message(STATUS \"Installing: \${dest}\")
		file(WRITE \"\${dest}\" \"\${text}\")
		list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${ngxdir}/\${f}\")
	endforeach()
")
# The module of the client-side checks, in Debian's layout for nginx
# modules; enabled by the administrator (zel-nginx-conf(1)).
if(ZEL_NGINX_MODULE)
	install(FILES ${ZEL_NGINX_MODULE} DESTINATION lib/nginx/modules)
	install(FILES packaging/nginx/mod-http-zel.conf
		DESTINATION ${CMAKE_INSTALL_DATADIR}/nginx/modules-available)
endif()
# The rotation of that log; the package's postinst copies it to
# /etc/logrotate.d/zel-nginx when none is there.
install(FILES packaging/zel-nginx.logrotate
	DESTINATION ${CMAKE_INSTALL_DATADIR}/zel-agent/nginx RENAME zel-log.logrotate)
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
	# One zel-nginx-log per instance: zel-nginx-log@INSTANCE.service.
	file(READ \"${CMAKE_SOURCE_DIR}/packaging/zel-nginx-log@.service\" unit)
	string(REPLACE \"/usr/bin/zel-nginx-log\" \"\${bindir}/zel-nginx-log\" unit \"\${unit}\")
	set(dest \"\$ENV{DESTDIR}\${unitdir}/zel-nginx-log@.service\")
	message(STATUS \"Installing: \${dest}\")
	file(WRITE \"\${dest}\" \"\${unit}\")
	list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unitdir}/zel-nginx-log@.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zel-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(ZEL_PACKAGE_MAINTAINER "zel-agent developers <dev@zel-agent.invalid>" CACHE STRING
	"Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${ZEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
	"replication agent for a cluster of caching HTTP reverse proxies")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zel-agent runs beside each cache server instance. It reads the transaction
log, finds the backend fetches that stored a new cacheable object, rebuilds
the client request behind each one and sends it over HTTP or HTTPS to the
other cache nodes of the cluster, so that they cache the object too.

The package holds the agent, the log tool quarrylog, their manual pages,
an example node file and a systemd unit, and for nginx the log source, the
configuration writer and a module of the client-side checks.")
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
# OpenSSL flavour, libstdc++6, libgcc-s1, libsimdjson14) when dpkg-shlibdeps can tell;
# otherwise the same list, written out.
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
find_program(FILE_EXECUTABLE file)
# procps has the /bin/kill of the unit's reload; adduser makes the service
# user where systemd-sysusers is missing. libcurl4 is the OpenSSL flavour the
# agent is built for (every libcurl4 is newer than 7.57, the first to share
# connections between handles); dpkg-shlibdeps names it with the rest.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps, adduser")
# The nginx module loads only into the nginx it was built for.
if(ZEL_NGINX_MODULE AND ZEL_NGINX_ABI)
	string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${ZEL_NGINX_ABI}")
endif()
if(DPKG_SHLIBDEPS_EXECUTABLE AND FILE_EXECUTABLE)
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
	string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libcurl4 (>= 7.68.0), "
		"libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libssl3 (>= 3.0.0), "
		"libsimdjson14 (>= 3.0.1)")
endif()
# For HTTPS peers verified against the system's authorities.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)

include(CPack)
