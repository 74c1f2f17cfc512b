@echo off
rem SPDX-License-Identifier: MIT
rem convert-all FOLDER: every .wbmp file in FOLDER and its subfolders
rem converted by imgstrip (imgstrip.exe beside this file, else the one cmd
rem finds) into a .scrn file beside it. Prints one line for
rem each file that fails and ends with status 1 when any did, 0 when every
rem file converted, 2 when FOLDER is not a folder.
rem
rem A file's name is used only as the loop's variable f: cmd reads percent
rem signs and exclamation marks again in any variable or argument holding it.
setlocal DisableDelayedExpansion
if "%~1" == "" (
    echo Usage: convert-all FOLDER
    exit /b 2
)
if not exist "%~1\" (
    echo convert-all: %1 is not a folder
    exit /b 2
)
set "imgstrip=imgstrip"
if exist "%~dp0imgstrip.exe" set "imgstrip=%~dp0imgstrip.exe"
set failed=0
set "messages=%TEMP%\convert-all-%RANDOM%.txt"
set "statusfile=%TEMP%\convert-all-%RANDOM%-status.txt"
rem A .scrn that is there already is left as it is, and said so: a batch
rem file has no way to tell an earlier conversion from any other file. A
rem file that fails leaves no .scrn.
for /r "%~1" %%f in (*.wbmp) do (
    if exist "%%~dpnf.scrn" (
        echo %%~ff: %%~dpnf.scrn is there already: left as it is
        set failed=1
    ) else (
        "%imgstrip%" "%%~ff" "%%~dpnf.scrn" > "%messages%"
        if errorlevel 1 (
            call :status
            set failed=1
            if exist "%%~dpnf.scrn" del "%%~dpnf.scrn"
            set line=
            for /f "usebackq delims=" %%m in ("%messages%") do if not defined line (
                set line=1
                for /f "usebackq" %%s in ("%statusfile%") do echo %%~ff: status %%s: %%m
            )
        )
    )
)
if exist "%messages%" del "%messages%"
if exist "%statusfile%" del "%statusfile%"
exit /b %failed%

rem :status: imgstrip's exit status, kept in the status file.
:status
> "%statusfile%" echo %errorlevel%
exit /b 0
