# Installation into a prefix (`cmake --install`) and the Debian package (CPack; scripts/package).
# The installed program finds what it ships relative to its own location (core/install_layout.h)
# and never writes there:
#   bin/kesmira        the command-line program, which links no window library
#   lib/kesmira/       sherpa-onnx and its ONNX Runtime (private; the program's RPATH points here),
#                      whisper.cpp and ggml with ggml's loadable backends (a CPU backend per
#                      processor feature level, Vulkan when built),
#                      the image plug-in, which alone links OpenCV, the media plug-in, which alone
#                      links FFmpeg, and the window program kesmira-window, which alone links Qt
#   share/kesmira/     the Silero speech detection model and the built-in minutes templates
#                      (templates/*.json)
#   share/applications, share/icons/hicolor, share/metainfo   desktop integration
#   share/doc/kesmira/ copyright, licences of what is shipped, and the changelog
#   share/man/man1/    the manual page (from --help, with help2man)
# The icon font and the CJK text font come from Debian packages the package depends on.

set(KESMIRA_APP_ID "org.kesmira.kesmira" CACHE STRING "AppStream component id")
set(KESMIRA_PACKAGE_MAINTAINER "Kesmira maintainers <maintainers@kesmira.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(_private_libdir lib/kesmira)
set(_datadir share/kesmira)

set_target_properties(kesmira PROPERTIES INSTALL_RPATH "$ORIGIN/../${_private_libdir}")
install(TARGETS kesmira RUNTIME DESTINATION bin)
if(TARGET kesmira_window)
  set_target_properties(kesmira_window PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS kesmira_window RUNTIME DESTINATION ${_private_libdir})
endif()
# sherpa-onnx's prebuilt libraries come with their symbol tables; the package ships them stripped,
# like everything it builds itself.
set(_bundled "")
foreach(lib libsherpa-onnx-c-api.so libonnxruntime.so)
  set(_stripped "${CMAKE_BINARY_DIR}/packaging/stripped/${lib}")
  add_custom_command(OUTPUT "${_stripped}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging/stripped"
    COMMAND ${CMAKE_STRIP} --strip-unneeded --remove-section=.comment --remove-section=.note
            -o "${_stripped}" "${KESMIRA_SHERPA_ONNX_DIR}/${lib}"
    DEPENDS "${KESMIRA_SHERPA_ONNX_DIR}/${lib}"
    COMMENT "Stripping ${lib}"
    VERBATIM)
  list(APPEND _bundled "${_stripped}")
endforeach()
add_custom_target(kesmira_bundled_libraries ALL DEPENDS ${_bundled})
install(FILES ${_bundled} DESTINATION ${_private_libdir})
install(TARGETS kesmira_vision_plugin kesmira_media_plugin LIBRARY DESTINATION ${_private_libdir})
if(KESMIRA_GGML_BACKEND_DL)
  install(TARGETS whisper ggml ggml-base LIBRARY DESTINATION ${_private_libdir} NAMELINK_SKIP)
  install(TARGETS ${KESMIRA_GGML_BACKENDS} LIBRARY DESTINATION ${_private_libdir})
endif()
install(FILES "${KESMIRA_SILERO_VAD_MODEL}" DESTINATION ${_datadir})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/assets/templates/" DESTINATION ${_datadir}/templates
        FILES_MATCHING PATTERN "*.json")

# What the package holds comes with its licence: sherpa-onnx (Apache-2.0; its npm package carries
# no licence file, Debian's copy of the text is used), the Silero model (MIT, its own file),
# whisper.cpp/ggml (MIT). The copyright file names them all.
find_file(KESMIRA_APACHE_LICENSE Apache-2.0 PATHS /usr/share/common-licenses NO_DEFAULT_PATH REQUIRED)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION share/doc/kesmira)
install(FILES "${KESMIRA_APACHE_LICENSE}" DESTINATION share/doc/kesmira/licenses RENAME sherpa-onnx-Apache-2.0.txt)
install(FILES "${KESMIRA_SILERO_VAD_DIR}/LICENSE" DESTINATION share/doc/kesmira/licenses RENAME silero-vad-MIT.txt)
install(FILES "${KESMIRA_WHISPER_SOURCE}/LICENSE" DESTINATION share/doc/kesmira/licenses RENAME whisper.cpp-MIT.txt)

if(KESMIRA_BUILD_GUI)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/kesmira.desktop" DESTINATION share/applications)
  install(FILES "${PROJECT_SOURCE_DIR}/assets/icon.svg" DESTINATION share/icons/hicolor/scalable/apps RENAME kesmira.svg)

  # Menus that cannot draw SVG take the PNG.
  find_program(RSVG_CONVERT rsvg-convert)
  if(RSVG_CONVERT)
    set(_png "${CMAKE_BINARY_DIR}/packaging/kesmira-256.png")
    add_custom_command(OUTPUT "${_png}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging"
      COMMAND ${RSVG_CONVERT} --width 256 --height 256 --keep-aspect-ratio --output "${_png}" "${PROJECT_SOURCE_DIR}/assets/icon.svg"
      DEPENDS "${PROJECT_SOURCE_DIR}/assets/icon.svg"
      COMMENT "Rendering the 256 px icon"
      VERBATIM)
    add_custom_target(kesmira_icon_png ALL DEPENDS "${_png}")
    install(FILES "${_png}" DESTINATION share/icons/hicolor/256x256/apps RENAME kesmira.png)
  else()
    message(WARNING "rsvg-convert (Debian package librsvg2-bin) is missing: the 256 px icon is not installed")
  endif()

  configure_file("${PROJECT_SOURCE_DIR}/packaging/kesmira.metainfo.xml.in"
                 "${CMAKE_BINARY_DIR}/packaging/${KESMIRA_APP_ID}.metainfo.xml" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/packaging/${KESMIRA_APP_ID}.metainfo.xml" DESTINATION share/metainfo)
endif()

# --- Debian package ---------------------------------------------------------------------------
# A package is built on the Debian release it is for, against that release's libraries, and says
# which in its version (2.5.0~deb13): packages for two releases never share a file name, and a
# later release's package sorts above an earlier one's.
cmake_host_system_information(RESULT _os_id QUERY DISTRIB_ID)
cmake_host_system_information(RESULT _os_version QUERY DISTRIB_VERSION_ID)
cmake_host_system_information(RESULT _os_codename QUERY DISTRIB_VERSION_CODENAME)
if(_os_id STREQUAL "debian" AND _os_version MATCHES "^([0-9]+)")
  set(_release_tag "deb${CMAKE_MATCH_1}")
else()
  set(_release_tag "")
endif()
set(KESMIRA_PACKAGE_RELEASE "${_release_tag}" CACHE STRING
    "Release tag in the package version (deb12, deb13 …; empty for none), by default the build system's")
if(KESMIRA_PACKAGE_RELEASE)
  set(KESMIRA_PACKAGE_VERSION "${PROJECT_VERSION}~${KESMIRA_PACKAGE_RELEASE}")
else()
  set(KESMIRA_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()
if(_os_codename)
  set(KESMIRA_PACKAGE_DISTRIBUTION "${_os_codename}")
else()
  set(KESMIRA_PACKAGE_DISTRIBUTION unstable)
endif()

# The package's changelog and manual page, compressed as Debian wants them. Both carry the release
# date, not the build's, so that two builds of one version are the same.
execute_process(COMMAND date -u -R -d "${KESMIRA_RELEASE_DATE} 00:00 UTC"
                OUTPUT_VARIABLE KESMIRA_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u +%s -d "${KESMIRA_RELEASE_DATE} 00:00 UTC"
                OUTPUT_VARIABLE _release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
  COMMAND gzip -9nkf "${CMAKE_BINARY_DIR}/packaging/changelog"
  DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog"
  VERBATIM)
add_custom_target(kesmira_changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
install(FILES "${CMAKE_BINARY_DIR}/packaging/changelog.gz" DESTINATION share/doc/kesmira)

# The manual page is the program's own --help, run in an empty home so that it touches no one's
# settings.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(_man "${CMAKE_BINARY_DIR}/packaging/kesmira.1")
  add_custom_command(OUTPUT "${_man}.gz"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${CMAKE_BINARY_DIR}/packaging/man-home"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging/man-home"
    COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_CONFIG_HOME --unset=XDG_DATA_HOME --unset=XDG_CACHE_HOME
            --unset=XDG_STATE_HOME --unset=APPDATA --unset=LOCALAPPDATA
            "HOME=${CMAKE_BINARY_DIR}/packaging/man-home" "SOURCE_DATE_EPOCH=${_release_epoch}"
            ${HELP2MAN} --no-info --section=1
            "--name=meeting transcription and minutes on your own computer" --output=${_man} $<TARGET_FILE:kesmira>
    COMMAND gzip -9nf "${_man}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${CMAKE_BINARY_DIR}/packaging/man-home"
    DEPENDS kesmira
    COMMENT "Writing the manual page"
    VERBATIM)
  add_custom_target(kesmira_manual ALL DEPENDS "${_man}.gz")
  install(FILES "${_man}.gz" DESTINATION share/man/man1)
else()
  message(WARNING "help2man (Debian package help2man) is missing: the manual page is not installed")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kesmira)
set(CPACK_PACKAGE_VERSION ${KESMIRA_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Kesmira)
set(CPACK_PACKAGE_CONTACT "${KESMIRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESMIRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Lines of at most 79 characters: dpkg indents each by one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "meeting transcription and minutes on your own computer
Kesmira transcribes a media file or a live recording (system audio,
microphone or both) with Whisper on this machine, tells the speakers apart
and keeps every meeting in a local database with full-text search. A local
language model (Ollama) or, if chosen, Google Gemini writes minutes, titles
and categories and answers questions over past meetings and documents.
The user interface is Japanese.")
# The libraries it links are found by dpkg-shlibdeps, sherpa-onnx's among the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/${_private_libdir}")
# What it runs (ffmpeg: the recorder and the MP3 side encoder), the dictionary MeCab reads
# Japanese with (glossary terms), the fonts it draws with and Qt's
# Japanese texts for its own dialogs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, mecab-ipadic-utf8")
if(KESMIRA_BUILD_GUI)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
         ", fonts-material-design-icons-iconfont, fonts-noto-cjk | fonts-ipafont-gothic | fonts-vlgothic,"
         " qt6-translations-l10n")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/without-maintainer-scripts.cmake")
include(CPack)
