# The nginx module of the client-side checks (nginx/zel-module), built
# against Debian's nginx-dev tree with the flags of the installed nginx,
# so that it loads there. The same in every build: nginx has no
# sanitizers, and the tests of each build load this one.
set(ZEL_NGINX_SRC "/usr/share/nginx/src" CACHE PATH
	"Configured nginx source tree (Debian's nginx-dev)")
set(ZEL_NGINX_MODULE ${CMAKE_BINARY_DIR}/nginx/ngx_http_zel_module.so)
if(EXISTS ${ZEL_NGINX_SRC}/configure AND EXISTS ${ZEL_NGINX_SRC}/conf_flags)
	add_custom_command(OUTPUT ${ZEL_NGINX_MODULE}
		COMMAND ${CMAKE_SOURCE_DIR}/nginx/zel-module/build.sh
			${ZEL_NGINX_SRC} ${CMAKE_BINARY_DIR}/nginx/src ${ZEL_NGINX_MODULE}
		DEPENDS ${CMAKE_SOURCE_DIR}/nginx/zel-module/ngx_http_zel_module.c
			${CMAKE_SOURCE_DIR}/nginx/zel-module/config
			${CMAKE_SOURCE_DIR}/nginx/zel-module/build.sh
		COMMENT "Building the nginx module ngx_http_zel_module.so"
		VERBATIM)
	add_custom_target(nginx_module ALL DEPENDS ${ZEL_NGINX_MODULE})
	# The nginx ABI the module was built for: the package depends on it.
	file(STRINGS ${ZEL_NGINX_SRC}/debian/libnginx-mod.abisubstvars zel_abi
		REGEX "^nginx:abi=")
	string(REGEX REPLACE "^nginx:abi=" "" ZEL_NGINX_ABI "${zel_abi}")
else()
	message(STATUS "No ${ZEL_NGINX_SRC} (nginx-dev): the nginx module is not built")
	set(ZEL_NGINX_MODULE "")
endif()
